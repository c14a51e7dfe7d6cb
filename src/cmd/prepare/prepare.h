// `prepare`: creates or resumes a managed review task, binds it to the
// agent's session, pins it to a verified release and hands it over to
// that release for browser approval.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newPrepareCommand(const base::Environment& env);

}  // namespace velmor::cmd
