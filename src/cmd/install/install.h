// `install`: the managed review skill wrappers of a repository or of the
// user's home, and optionally the runtime their policy selects.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newInstallCommand(const base::Environment& env);

}  // namespace velmor::cmd
