// The idle suspension of a side-by-side runtime's watcher as its state
// directory shows it: the supervisor writes idle-pause.json and then
// paused.json with the same bytes, the watcher stops on its own, and a hook
// event that needs the runtime lifts the suspension. A paused.json of any
// other content is the user's pause, which only an explicit resume lifts.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "watch/config.h"

namespace velmor::watch {

// Whether the state directory is idle-suspended: its paused.json and
// idle-pause.json both read and hold the same bytes.
bool idleRuntime(const std::string& state);

// Whether the user paused watching here: paused.json in the shared watch
// root (unreadable for another reason than absence counts as paused), or
// the state directory paused without being idle-suspended.
bool userPaused(const std::string& state);

// Lifts an idle suspension that the user has not overlaid with a pause:
// waits (as waitWatch) until the runtime's watcher has stopped, then
// removes paused.json and idle-pause.json. The caller holds the state
// directory's "watch-lifecycle" lock.
base::Status resumeIdleRuntime(const base::Context& ctx, const std::string& state);

// Whether a checkout of the state directory's registry is active at now
// and approved by cfg. The background watcher asks before it ends for
// idleness.
base::Result<bool> activeRuntimeRepositories(const base::Context& ctx, const base::Environment& env,
                                             const std::string& state, const base::Time& now, const Config& cfg);

}  // namespace velmor::watch
