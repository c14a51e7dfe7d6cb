// watch supervise: the one supervisor process of a profile. It beats every
// second so that starters see it alive, and every 5 s suspends the idle
// side-by-side runtimes of the profile through their pause markers. It
// ends when the profile is paused, its consent file is gone or a pause
// file asks it to stop.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchSuperviseCommand();

// That the profile's supervisor runs from this executable at this
// program's version (a supervisor of another version is replaced).
base::Status ensureWatchSupervisor(const base::Context& ctx, const base::Environment& env,
                                   const std::string& consentDir, const std::string& api, const std::string& profile);

}  // namespace velmor::cmd
