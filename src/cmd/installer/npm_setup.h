// `npm-setup`: what the npm launcher runs once it has fetched and verified
// the native executable. Hidden; its result is for the launcher alone.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newNPMSetupCommand(const base::Environment& env);

}  // namespace velmor::cmd
