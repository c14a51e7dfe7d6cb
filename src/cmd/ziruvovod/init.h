// ziruvovod init: a new project from the template of an SDK.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodInitCommand();

}  // namespace velmor::cmd
