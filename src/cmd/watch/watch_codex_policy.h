// `watch codex-policy`: the Node installer's view of the scoped Codex
// reviewer policy for the upload approvals in its own state file: inspect,
// allow or decline one exact proposal, or take the installation's blocks
// out of Codex's configuration again offline.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "watch/agent_hook_state.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchCodexPolicyCommand(const base::Environment& env);

// text without the policy blocks this installation owns: those whose scope
// names the credential directory the state records for the block's service,
// for agent codex, unless that service is preserved.
std::string stripNodeCodexPolicies(std::string_view text, const std::vector<std::string>& preserved,
                                   const watch::agentHookState& state);

// The removal's outcome, printed as one JSON line.
struct nodeCodexPolicyRemoval {
  bool changed = false;
  std::string config_path;
  bool preserved_policy = false;
};

// Takes the installation's blocks (and the texts it recorded as written)
// out of auto_review.extra_policy of Codex's config.toml under the Codex
// lock; no backup, a compare-and-swap rename.
base::Result<nodeCodexPolicyRemoval> removeNodeCodexPolicies(const base::Context& ctx, const base::Environment& env,
                                                             const std::vector<std::string>& preserved,
                                                             const watch::agentHookState& state);

}  // namespace velmor::cmd
