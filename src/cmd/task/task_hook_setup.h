// `task hook-setup HANDLE`: installs the managed hook adapter for the
// task's agent (--allow) or records the user's refusal (--decline), both
// scoped by the consent in force.
#pragma once

#include "base/error.h"
#include "cmd/task/task_run.h"
#include "cmd/task/task_session.h"

namespace velmor::cmd {

base::Status runHookSetup(taskSession& s, const taskOptions& opts);

}  // namespace velmor::cmd
