#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "doctor/report_inputs.h"
#include "doctor/collector.h"
#include "doctor/patterns.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"

namespace velmor::doctor {
namespace hook_settings {

constexpr std::size_t kMaxCommandLines = 30;

bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// Which of our markers has a handler for every event of the file: the
// managed-task adapter's or the hook's.
std::string installation(const std::string& path, const std::optional<std::string>& content, bool anyCommand) {
  bool failed = !content.has_value();
  if (content) {
    for (std::string_view marker : {"--managed-task-adapter", "watch hook"}) {
      auto installed = hooks::InstalledContent(path, *content, marker);
      if (!installed) {
        failed = true;
      } else if (*installed) {
        return "installed";
      }
    }
  }
  if (failed) return "unreadable";
  return anyCommand ? "partial" : "missing";
}

}  // namespace hook_settings

base::JSON hookCommandLines(std::string_view content) {
  const Patterns& p = patterns();
  base::JSON lines = base::JSON::array();
  for (const std::string& line : base::Split(content, "\n")) {
    if (lines.size() >= hook_settings::kMaxCommandLines) break;
    if (!hook_settings::contains(base::ToLower(line), "velmor")) continue;
    if (!hook_settings::contains(line, "watch hook") && !hook_settings::contains(line, "agent-hook")) continue;
    base::JSON entry = base::JSON::object();
    entry["dispatch"] = hook_settings::contains(line, "--dispatch");
    entry["agent_codex"] = RE2::PartialMatch(line, p.agentCodex);
    entry["agent_claude"] = RE2::PartialMatch(line, p.agentClaude);
    // The program's own settings writer escapes ">" as \u003e.
    entry["suppresses_stderr"] =
        hook_settings::contains(line, "2>/dev/null") || hook_settings::contains(line, "2\\u003e/dev/null");
    entry["has_state"] = hook_settings::contains(line, "--state");
    lines.push_back(std::move(entry));
  }
  return lines;
}

base::JSON collector::hook(const std::string& base, const std::string& rel) const {
  std::string path = paths::Join({base, rel});
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  bool entryFailed = !exists && errno != ENOENT && errno != ENOTDIR;
  std::optional<std::string> content = exists ? readFile(base, rel) : std::nullopt;
  base::JSON commands = content ? hookCommandLines(*content) : base::JSON::array();

  std::string state;
  if (entryFailed) {
    state = "unreadable";
  } else if (!path.ends_with(".json")) {
    state = "not_applicable";
  } else if (!exists) {
    state = "missing";
  } else {
    state = hook_settings::installation(path, content, !commands.empty());
  }
  base::JSON entry = base::JSON::object();
  entry["path"] = path;
  entry["exists"] = exists;
  entry["velmor_commands"] = std::move(commands);
  entry["installation"] = state;
  entry["activation"] = "unverified";
  entry["repair_commands"] = base::JSON::array({"velmor hooks install --agent codex", "velmor hooks install --agent claude"});
  return entry;
}

base::JSON collector::hooks() const {
  base::JSON out = base::JSON::array();
  for (const std::string& base : {home, root}) {
    for (const char* rel : {".codex/hooks.json", ".codex/config.toml", ".claude/settings.json",
                            ".claude/settings.local.json"}) {
      out.push_back(hook(base, rel));
    }
  }
  if (std::string codex = env.Get("CODEX_HOME"); !codex.empty()) {
    out.push_back(hook(codex, "hooks.json"));
    out.push_back(hook(codex, "config.toml"));
  }
  if (std::string claude = env.Get("CLAUDE_CONFIG_DIR"); !claude.empty()) {
    out.push_back(hook(claude, "settings.json"));
  }
  return out;
}

}  // namespace velmor::doctor
