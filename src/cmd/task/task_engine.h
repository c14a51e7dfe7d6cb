// The subcommands that advance a task through the engine (submit, status,
// respond, finish, retry) and the hook event that may.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/task/task_session.h"

namespace velmor::cmd {

struct EarlyCapture;

// Runs the session's engine subcommand with token, records its failure
// as the task's last_error and prints the task's result; only a failed
// save or print is returned as an error. checkout is the task checkout's
// repository identity as git tells it; early, where given, is a capture
// already made, which the engine takes for its first.
base::Status runEngineSubcommand(taskSession& s, std::string_view token, const base::Result<std::string>& checkout,
                                 std::shared_ptr<EarlyCapture> early = nullptr);

}  // namespace velmor::cmd
