// The hook command line written into the agents' settings. The agents run
// it through a shell, so every value is one single-quoted word whatever
// it holds.
#include "base/text.h"
#include "cmd/watch/setup.h"
#include "hooks/hypotheses.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

std::string hookQuote(std::string_view value) { return hooks::shellWord(value); }

base::Result<std::string> watchHookCommand(const base::Environment& env, const std::string& apiURL,
                                           const std::string& profile, const std::string& state) {
  std::string line;
  // The agent starts the hook with its own working directory and
  // variables: only an absolute root names the same directories there.
  if (std::string root = env.Get("VELMOR_CONFIG_DIR"); !root.empty()) {
    VELMOR_ASSIGN(std::string absolute, paths::Absolute(root));
    line = "env VELMOR_CONFIG_DIR=" + hookQuote(absolute) + " ";
  }
  const bool versioned = !runtimeversion::Current(env).empty();
  std::string executable;
  std::string stateDir = state;
  if (versioned) {
    // Every runtime's hooks go through the global command, which hands
    // each event to the runtimes a checkout pins.
    VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
    executable = paths::Join({home, ".local/bin/velmor"});
    VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, apiURL, profile));
    stateDir = consent.dir;
  } else {
    VELMOR_ASSIGN(executable, runtimeversion::executablePath(env));
  }
  line += hookQuote(executable) + " --profile " + hookQuote(profile) + " --api-url " + hookQuote(apiURL) +
          " watch hook --state " + hookQuote(stateDir);
  if (versioned) line += " --dispatch";
  return line;
}

std::string installedHookLine(std::string_view hookCommand, std::string_view agent) {
  return std::string(hookCommand) + " --agent " + hookQuote(agent) + " 2>/dev/null || printf '{}'";
}

std::string hookOwnerMarker(std::string_view consentDir) { return "watch hook --state " + hookQuote(consentDir); }

}  // namespace velmor::cmd
