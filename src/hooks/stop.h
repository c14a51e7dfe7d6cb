// The Stop event: the agent's last chance in a turn to be given the
// review of its edits. It queues a review of the whole checkout in
// all-changes mode, runs itself once per repository the turn touched,
// records answers the agent wrote as text, drops the turn's tool calls
// that never completed, and then waits for the review.
#pragma once

#include <string>

#include "hooks/hook_event.h"

namespace velmor::hooks {

// In all-changes mode: captures the checkout and queues its review; true
// when the event ends here (nothing changed, or a failure told the user).
bool allChangesStop(hookEvent& ev);

// Runs the Stop once per approved repository of the turn (ready reviews
// first, one after another on the hook's deadline) and blocks with the
// reasons they gave; true: the event ends here.
bool stopFanOut(hookEvent& ev, const watch::Turn& record);

// Answers in the agent's last message; then, for an event outside any
// approved checkout, the turn's single repository in its place.
void collectStopResponses(hookEvent& ev, const watch::Turn& record);

// Watcher liveness, readiness and the end-of-turn cleanup; false when the
// event ends without waiting.
bool prepareStop(hookEvent& ev);

// Drops the owner's tool calls in the repository that never completed;
// marks ownership ambiguous when the checkout changed under them
// unexplained.
void finish(const base::Context& ctx, const base::Environment& env, const std::string& dir,
            const std::string& repository, const watch::Owner& owner);

}  // namespace velmor::hooks
