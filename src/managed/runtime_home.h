// Where a managed task's releases are installed: a directory that plays
// the home directory for side-by-side releases
// (<home>/.local/share/velmor/versions/<version>/velmor).
#pragma once

#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "managed/task.h"

namespace velmor::managed {

// VELMOR_RUNTIME_HOME when set (absolute, cleaned, created 0700 and
// refused when it is a link or no directory), else the user's home.
base::Result<std::string> ManagedRuntimeHome(const base::Environment& env);

// The runtime home recorded in the task (absolute, used as recorded),
// else ManagedRuntimeHome.
base::Result<std::string> TaskRuntimeHome(const Task& task, const base::Environment& env);

}  // namespace velmor::managed
