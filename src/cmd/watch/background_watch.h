// Starting a profile's background watcher as a detached child of this
// executable, and restarting a running one in place (after an update, so
// that the new executable runs the loops). The child is never kept hold
// of: it is found again through the files and locks of its state
// directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

// What a background watcher is started for. The caller holds the state
// directory's "watch-lifecycle" lock.
struct managedWatchStart {
  std::string state;             // the state directory
  std::string workingDirectory;  // the child's
  std::string api;
  std::string profile;
  std::vector<std::string> directories;  // empty: the watcher discovers them
};

// Starts `watch managed` detached, its output in the state directory's
// emptied watch.log, its configuration root that of the profile made
// absolute (so neither its working directory nor the caller's variables
// move its directories), and returns once that very start reports itself
// running.
base::Status startManagedWatch(const base::Context& ctx, const base::Environment& env, const managedWatchStart& start);

// Makes sure a side-by-side runtime's watcher runs before an agent's
// file-changing call: under the state directory's "watch-lifecycle" lock,
// unless watching is paused, registers the repository as the agent's (its
// activity now) and starts a discovering watcher from it when none runs.
// A watcher that runs but does not answer is an error, not a second start.
base::Status ensureRuntimeWatch(const base::Context& ctx, const base::Environment& env, const std::string& state,
                                const std::string& repository, const std::string& api, const std::string& profile,
                                const base::Time& now);

// Starts the replacement of a stopped watcher from its record, whose
// working directory has been checked.
using restartWatch = std::function<base::Status(const watch::watchProcess& old)>;

// Restarts the state directory's background watcher in place: stopped
// through the pause file, unpaused, then restart. False, touching nothing,
// when no watcher runs. Paused watching and hand-started watchers are
// refused.
base::Result<bool> refreshManagedWatch(const base::Context& ctx, const std::string& state, const restartWatch& restart);

// The record's working directory when it is absolute and still a
// directory.
base::Result<std::string> refreshWorkingDirectory(const watch::watchProcess& old);

}  // namespace velmor::cmd
