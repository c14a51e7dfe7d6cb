// ziruvovod: the group of commands that create, pack, publish and manage
// ziruvovod packages.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodCommand(const base::Environment& env);

}  // namespace velmor::cmd
