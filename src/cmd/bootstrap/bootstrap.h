// `bootstrap`: inspects the installed skill wrappers of the repository or
// of the user's home, applies an upgrade the user accepted, or puts the
// offer off for a day.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newBootstrapCommand(const base::Environment& env);

}  // namespace velmor::cmd
