// The managed hook adapter's commands: `hooks` (and `hooks install`),
// which install the adapter into an agent's hook settings file, and the
// hidden `agent-hook`, the adapter itself.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cmd/settled.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newHooksCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newAgentHookCommand(const base::Environment& env);

// What `hooks` does, for the agent and, for Claude, an approved onboarding
// task (empty: none), printing its JSON object to out. `task hook-setup
// --allow` runs it in process.
base::Status installAdapterHooks(const base::Context& ctx, const Settled& settled, const std::string& agent,
                                 const std::string& task, std::ostream& out);

}  // namespace velmor::cmd
