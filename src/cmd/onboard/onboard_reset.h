// `onboard reset`: removes the program's integrations and revokes its
// grants across every installation found, keeping logins.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newOnboardResetCommand();

}  // namespace velmor::cmd
