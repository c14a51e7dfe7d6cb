// The hand-off of a managed task's commands to the release the task is
// pinned to: `prepare --task HANDLE` and `task <sub> HANDLE` (but repair)
// run in that release's executable, started from the descriptor that was
// verified, or are refused.
#pragma once

#include <istream>
#include <ostream>

#include "base/context.h"
#include "base/environment.h"
#include "cli/command.h"
#include "cmd/runtime.h"

namespace velmor::cmd {

// Not handled for every other command line; the words are looked for
// before any tree is built, so other commands pay nothing for it.
DispatchResult dispatchManaged(const base::Context& ctx, const base::Environment& env, const cli::Args& args,
                               CommandTree& tree, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velmor::cmd
