// watch: the profile's agent-edit reviews. So far the tree holds the
// hidden hook entry that the installed hook command line runs for every
// agent hook event, and `watch task`, which keeps the user's original
// request across an agent restart.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchCommand(const base::Environment& env);

std::unique_ptr<cli::Command> newWatchHookCommand();
std::unique_ptr<cli::Command> newWatchTaskCommand();

}  // namespace velmor::cmd
