// The first-time setup options of the commands that may run setup, and
// the agent list they name.
#include "base/text.h"
#include "cmd/watch/setup.h"

namespace velmor::cmd {

// The three approval options exclude one another because each names a different way to approve.
// --agent stays out of that group, so it combines with any of them.
void addWatchSetupFlags(cli::Command& cmd) {
  cmd.Flags().Bool("yes", "", false, "approve first-time uploads and hook installation without prompting");
  cmd.Flags().Bool("browser", "", false, "open first-time setup in a browser");
  cmd.Flags().Bool("no-browser", "", false, "complete first-time setup in the terminal");
  cmd.Flags().String("agent", "", "codex", "install codex, claude, or both integrations");
  cmd.MarkFlagsMutuallyExclusive({"yes", "browser", "no-browser"});
}

// The match is exact, so "Codex" or an empty value gets the error.
base::Result<std::vector<std::string>> setupAgents(std::string_view agent) {
  if (agent == "codex" || agent == "claude") return std::vector<std::string>{std::string(agent)};
  if (agent == "both") return std::vector<std::string>{"codex", "claude"};
  return base::Fail("--agent must be codex, claude, or both");
}

// Inner spacing counts: "Codex  Desktop" with two spaces does not match.
bool codexDesktopSession(const base::Environment& env) {
  return base::EqualFold(base::TrimSpace(env.Get("CODEX_INTERNAL_ORIGINATOR_OVERRIDE")), "Codex Desktop");
}

}  // namespace velmor::cmd
