// The commands that update the program itself, as the command table
// registers them: `self-update` (hidden), `upgrade` and `status`.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newSelfUpdateCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newUpgradeCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newStatusCommand(const base::Environment& env);

}  // namespace velmor::cmd
