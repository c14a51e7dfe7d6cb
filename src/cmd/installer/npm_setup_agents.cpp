/*
 * Decides which agents a setup run configures, by a fixed order of precedence. Update mode returns
 * the saved agents, --no-hooks returns none, and a given --agent list is parsed and checked;
 * otherwise the saved agents, or failing those the ones found on the PATH, go to the picker or are
 * used directly.
 */
#include <algorithm>

#include "base/text.h"
#include "cmd/installer/npm_setup_run.h"

namespace velmor::cmd {
namespace npm_setup_agents {
namespace {

bool known(const std::string& agent) { return agent == "claude" || agent == "codex"; }

base::Result<std::vector<std::string>> fromFlag(const std::string& flag) {
  std::vector<std::string> agents;
  for (const std::string& item : base::Split(flag, ",")) {
    std::string agent = base::TrimSpace(item);
    if (agent.empty()) continue;
    if (!known(agent)) return base::Fail("supported agents are claude and codex");
    // The first mention sets the order: "codex,claude,codex" gives codex, then claude.
    if (std::find(agents.begin(), agents.end(), agent) == agents.end()) agents.push_back(std::move(agent));
  }
  if (agents.empty()) return base::Fail("supported agents are claude and codex; use --no-hooks for CLI-only setup");
  return agents;
}

}  // namespace
}  // namespace npm_setup_agents

base::Result<std::vector<std::string>> setupAgents(const npmSetupOptions& o, const std::vector<std::string>& saved,
                                                   bool interactive,
                                                   const std::function<bool(const std::string&)>& onPath,
                                                   const npmAgentPicker& pick) {
  // An update keeps what the user chose before; it never asks.
  if (o.mode == "update") return saved;
  if (o.noHooks) return std::vector<std::string>{};
  if (o.agentsGiven) return npm_setup_agents::fromFlag(o.agents);
  std::vector<std::string> agents = saved;
  // Detection only fills in for an empty saved list; with codex saved, a claude on the PATH is not
  // added.
  if (agents.empty()) {
    for (const char* agent : {"claude", "codex"}) {
      if (onPath(agent)) agents.emplace_back(agent);
    }
  }
  // The picker's answer is final, even an empty one; only without a terminal is an empty list an
  // error.
  if (interactive) return pick(agents);
  if (agents.empty()) return base::Fail("no supported agents detected; choose --agent claude,codex or --no-hooks");
  return agents;
}

}  // namespace velmor::cmd
