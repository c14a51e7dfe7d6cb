// watch managed: the background watcher of one profile's state directory.
// It keeps a review loop running for every active, approved checkout of
// the registry, beats every 500 ms so that hooks and commands see it
// alive, and ends by itself when watching is paused, the upload approval
// or login stops holding, or, when started in the background, once no
// checkout of its state directory needs it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "reviewloop/runner.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchManagedCommand();

// The review loop the watcher runs for one checkout until ctx ends or the
// loop ends by itself; tests replace it with loops that end early or fail.
using managedLoop =
    std::function<base::Status(const base::Context& ctx, const reviewloop::Runner& runner, const std::string& checkout)>;
managedLoop& managedWatchLoop();

}  // namespace velmor::cmd
