// whoami: the profile and service in use and the account signed in there.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWhoamiCommand(const base::Environment& env);

}  // namespace velmor::cmd
