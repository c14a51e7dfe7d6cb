// The hook's side of a requested review: the answers and hypotheses read
// back from a tool response, the wait for the watcher's review within the
// hook's deadline, and the handoff of its leads to the agent.
#pragma once

#include <chrono>

#include "hooks/hook_event.h"

namespace velmor::hooks {

inline constexpr std::chrono::milliseconds kReviewPollInterval{200};
inline constexpr std::chrono::seconds kReadinessRecheck{2};
// A feed older than this answers no wait.
inline constexpr std::chrono::hours kFeedLifetime{24};

// Lead answers and hypotheses in a PostToolUse's tool response.
void readBackResponses(hookEvent& ev);

// Polls the repository's feed until it answers this owner, handing off a
// ready review's leads; waits only at Stop and in the one PostToolUse that
// claims the request's inline wait.
void waitForReview(hookEvent& ev);

}  // namespace velmor::hooks
