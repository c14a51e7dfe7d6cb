// `watch [directory]` run by itself: a session watcher in the foreground,
// printing each review result as one JSON line until interrupted, or, with
// --config-stdin, the per-turn watcher that the agent hook starts with the
// turn's configuration on standard input and that ends with the turn.
#pragma once

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

base::Status runSessionWatch(cli::Command& cmd, const cli::Args& args, const base::Environment& env);

}  // namespace velmor::cmd
