// `preflight`: what the program already knows locally about a checkout's
// review readiness, for an agent to look at before `prepare`.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newPreflightCommand(const base::Environment& env);

}  // namespace velmor::cmd
