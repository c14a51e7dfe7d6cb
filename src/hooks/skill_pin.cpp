#include "hooks/skill_pin.h"

#include <re2/re2.h>

#include "base/files.h"

namespace velmor::hooks {

namespace skill_pin {
namespace {

constexpr std::size_t kSkillFileLimit = 64 << 10;

const RE2& releaseLine() {
  static const RE2 re(R"re((?m)^## Select CLI release (20[0-9]{2}\.[1-9][0-9]?\.[1-9][0-9]?\.[1-9][0-9]*)\r?$)re");
  return re;
}

// The one release a skill file names; nullopt when it names none or
// several.
std::optional<std::string> namedRelease(const std::string& text) {
  std::optional<std::string> found;
  re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() && releaseLine().Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    if (found) return std::nullopt;
    found = std::string(groups[1].data(), groups[1].size());
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
    if (groups[0].empty()) ++pos;
  }
  return found;
}

}  // namespace
}  // namespace skill_pin

std::optional<SkillPin> repositorySkillPin(const std::string& checkout) {
  std::optional<SkillPin> pin;
  for (const char* agent_dir : {"/.agents/skills/velmor-review", "/.claude/skills/velmor-review"}) {
    std::string path = checkout + agent_dir + "/references/install.md";
    // A bounded read through a descriptor that refuses links and anything
    // but a regular file.
    auto text = base::ReadRegularFile(path, skill_pin::kSkillFileLimit);
    if (!text) continue;
    auto release = skill_pin::namedRelease(*text);
    if (!release) return std::nullopt;
    if (!pin) {
      pin = SkillPin{path, *release};
    } else if (pin->version != *release) {
      return std::nullopt;
    }
  }
  return pin;
}

}  // namespace velmor::hooks
