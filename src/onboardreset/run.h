// Applying a reset plan: the stores are locked and marked first, then the
// background watchers are stopped, then every other planned change runs;
// each entry reports its own outcome and the run itself never fails.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "onboardreset/plan.h"

namespace velmor::onboardreset {

struct runOptions {
  // The reset time written to every store; the system clock when empty.
  std::function<base::Time()> now;
};

// Applies plan. Every outcome lands in the plan's entries: problems of the
// preparation ("reset", "reset lock", "active task", "reset cutoff") end
// the run before any change; a failing change marks only its own entry.
// The markers are removed and the locks released on every way out.
void RunReset(const base::Context& ctx, Plan& plan, const runOptions& opts = {});

// The stop of one background watcher (and of a profile's supervisor):
// under the state directory's lifecycle lock the pause marker is written
// and the run waits up to 15 s for the "watcher" lock to be let go. The
// pause marker stays, so watching stays paused after the reset.
base::Status StopWatcher(const base::Context& ctx, const std::string& dir);

// Whether any entry carries an error: a plan with one is incomplete, in a
// dry run too.
bool Incomplete(const Plan& plan);

}  // namespace velmor::onboardreset
