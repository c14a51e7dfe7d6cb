// notices: the service's current advisories, without a login; also the
// acknowledgement that due notices ask agents to run.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newNoticesCommand(const base::Environment& env);

}  // namespace velmor::cmd
