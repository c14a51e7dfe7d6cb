// ziruvovod ls, inspect, rm and check: what the local artifact repository
// holds, listed, shown, removed and verified.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodLsCommand();
std::unique_ptr<cli::Command> newZiruvovodInspectCommand();
std::unique_ptr<cli::Command> newZiruvovodRmCommand();
std::unique_ptr<cli::Command> newZiruvovodCheckCommand();

}  // namespace velmor::cmd
