// watch: the profile's agent-edit reviews. The tree holds the consent and
// repository commands, the background watcher's lifecycle, the hidden
// entries the installed hook command line and the agents' instructions
// call, and `watch task`, which keeps the user's original request across
// an agent restart.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchCommand(const base::Environment& env);

// `watch [directory]` alone: the node the rest of the tree hangs from.
std::unique_ptr<cli::Command> newForegroundWatchCommand(const base::Environment& env);

std::unique_ptr<cli::Command> newWatchHookCommand();
std::unique_ptr<cli::Command> newWatchHypothesesCommand();
std::unique_ptr<cli::Command> newWatchRespondCommand();
std::unique_ptr<cli::Command> newWatchTaskCommand();

}  // namespace velmor::cmd
