// Running one `task` subcommand: the prologue every subcommand shares
// (store, try-lock, task, service and profile) and the branch its name
// selects.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

// The options a subcommand may carry; each reads only its own.
struct taskOptions {
  bool allow = false;
  bool decline = false;
  bool allRepositories = false;
  std::chrono::nanoseconds wait{0};
};

// Runs the subcommand cmd names on the task of handle.
base::Status runTaskSubcommand(cli::Command& cmd, std::string_view handle, const taskOptions& opts);

}  // namespace velmor::cmd
