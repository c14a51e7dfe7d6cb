// The `task` command family through which a coding agent drives a managed
// review task after `prepare` created it.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newTaskCommand(const base::Environment& env);

}  // namespace velmor::cmd
