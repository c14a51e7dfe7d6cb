// `task claude-permissions HANDLE [--allow|--decline]`: the review-command
// permissions of a Claude task's settings, installed or declined for the
// consent in force.
#pragma once

#include "base/error.h"
#include "cmd/task/task_run.h"
#include "cmd/task/task_session.h"

namespace velmor::cmd {

// Runs after the identity and consent checks of the task prologue.
base::Status runClaudePermissions(taskSession& s, const taskOptions& opts);

}  // namespace velmor::cmd
