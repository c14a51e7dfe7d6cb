// How a session's turn record passes from turn to turn: a new turn that
// merely continues after a blocked stop keeps the review state of the one
// before, and a prompt given in an unapproved checkout is kept for an hour
// only, in case the agent's next tool call lands in an approved one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/text.h"
#include "watch/turn.h"

namespace velmor::watch {

// How long a prompt of an unapproved checkout waits for a tool call.
inline constexpr std::chrono::hours kPendingPromptLife{1};

// next, carrying over prev's review state (pending leads, their numbering,
// delivery keys, the waiting review context) when both belong to one
// session, prev has a review context waiting, and prompt is empty or
// equals prev's review continuation (the agent continuing after a block).
Turn continueReviewContext(std::string_view prompt, const Turn& prev, Turn next);

// Empties the pending prompt of the record at turnPath when its time is up
// (or at once with force), under the session's lock. Errors are ignored.
void clearPendingPrompt(const std::string& dir, const std::string& turnPath, const base::Time& now, bool force);

// How long a turn record (the user's prompts), a task handoff, the
// update offer's marks and a hypothesis question stay on disk after their
// last write.
inline constexpr std::chrono::hours kTurnRecordRetention{7 * 24};

// clearPendingPrompt without force for every turn record of dir; turn
// records, task handoffs, the update offer's marks and hypothesis
// questions untouched for
// kTurnRecordRetention are removed.
void PrunePendingPrompts(const std::string& dir, const base::Time& now);

}  // namespace velmor::watch
