// Claude Code's settings.json and Codex's hooks.json as the hook
// installers edit them. The first byte picks the file (even: Claude's,
// odd: Codex's); the rest is its content. An install that reports success
// must leave a file the installed check calls installed, and a removal
// that succeeds one it does not; the installer's own merge, once it has
// written the file, must find nothing left to change.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agentfiles/spelled_json.h"
#include "common/scratch.h"
#include "hooks/hook_file.h"
#include "installer/agent_hooks.h"

using namespace velmor;

namespace {

constexpr std::string_view kMarker = "--owner=velmor-fuzz";
constexpr std::string_view kCommand = "'/opt/velmor/bin/velmor' watch agent --owner=velmor-fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool claude = data[0] % 2 == 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view agent = claude ? "claude" : "codex";
  const std::string dir = fuzz::freshDir();
  const std::string path = dir + (claude ? "/settings.json" : "/hooks.json");

  fuzz::writeFile(path, content);
  (void)hooks::InstalledContent(path, content, kMarker);
  if (hooks::Install(path, kCommand, kMarker, false)) {
    auto installed = hooks::Installed(path, kMarker);
    if (!installed || !*installed) std::abort();
    if (hooks::Install(path, kCommand, kMarker, true)) {
      auto after = hooks::Installed(path, kMarker);
      if (!after || *after) std::abort();
    }
  }

  fuzz::writeFile(path, content);
  if (installer::installNPMHookFile(path, agent, kMarker, kCommand)) {
    auto read = installer::npmReadSettings(path);
    if (!read) std::abort();
    auto hooks = installer::npmValidateHooks(read->object);
    if (!hooks || installer::mergeNPMHooks(*hooks, agent, kMarker, kCommand)) std::abort();
  }
  return 0;
}
