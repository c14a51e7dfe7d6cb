// `task codex-policy HANDLE [--allow|--decline]`: the Codex reviewer
// policy of the task's consent, installed or declined on the user's
// explicit word.
#pragma once

#include "base/error.h"
#include "cmd/task/task_run.h"
#include "cmd/task/task_session.h"

namespace velmor::cmd {

// Runs with a consent in force (the caller has checked it).
base::Status runCodexPolicy(taskSession& s, const taskOptions& opts);

}  // namespace velmor::cmd
