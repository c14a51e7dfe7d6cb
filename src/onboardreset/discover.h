// Discovery of everything the program installed or granted: agent homes
// (Codex, Claude Code, Codex Accounts profiles), program state
// directories, known repositories, and the plan to undo it. Nothing is
// changed; every file is read without following a link, once.
#pragma once

#include <string>

#include "base/environment.h"
#include "onboardreset/plan.h"

namespace velmor::onboardreset {

// home is the user's home directory; env the process environment.
// stop_watcher becomes the action of each "watcher" entry.
Plan DiscoverReset(const std::string& home, const base::Environment& env, WatcherStop stop_watcher);

}  // namespace velmor::onboardreset
