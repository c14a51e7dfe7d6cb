// `watch diagnose [directory]`: how an agent hook started in a directory
// would be routed (service and its source, routing file, credential
// directory and profile, token override) and whether the installer's
// upload approval covers it, without starting a watcher or a review.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchDiagnoseCommand(const base::Environment& env);

}  // namespace velmor::cmd
