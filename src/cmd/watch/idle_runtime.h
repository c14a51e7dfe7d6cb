// The two kinds of pause a state directory can be in: the user's own
// (paused.json in the profile's shared root, or in the state directory),
// and the idle suspension, which writes idle-pause.json with the very bytes
// of paused.json so that the two can be told apart by their contents.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmor::cmd {

// paused.json and idle-pause.json both read and hold the same bytes.
bool idleRuntime(const std::string& state);

// The whole profile is paused (paused.json in the shared root, or an
// unreadable one), or the state directory is paused other than by an idle
// suspension.
bool userPaused(const std::string& state);

// Lifts an idle suspension the user did not overlay with a pause of the
// profile: once the suspended watcher is gone, removes paused.json, then
// idle-pause.json. The caller holds the state directory's
// "watch-lifecycle" lock.
base::Status resumeIdleRuntime(const base::Context& ctx, const std::string& state);

}  // namespace velmor::cmd
