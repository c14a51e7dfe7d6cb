// The words in which the watch tells a coding agent that its review is not
// (yet) there: why a quick assessment is unavailable, and a once-per-turn
// notice when the agent's edit could not be captured for review.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "watch/feed.h"

namespace velmor::reviewloop {

// "ambiguous edit ownership": the changed files cannot be attributed to
// one agent turn.
const base::Error& ErrAmbiguousOwnership();

// What follows the reason in a capture failure notice: report the failure
// if no later review arrives, carry on, and do not repeat setup.
extern const std::string_view kCaptureFailureGuidance;

// The agent-facing reason of a feed's failure code.
std::string_view failureReason(std::string_view failureCode);

// One sentence for the agent about an unavailable review feed.
std::string reviewProgressMessage(const watch::Feed& f);

// A failed capture's code and reason, by the error's identity.
struct captureFailure {
  std::string code;
  std::string reason;
};
captureFailure classifyCaptureFailure(const base::Error& err);

// The notice for a failed capture of the agent's edit, given at most once
// per failure code and turn (the turn record keeps the marker); empty
// when none is due or the turn cannot be updated.
std::string captureFailureNotice(const std::string& dir, const std::string& turnPath, const std::string& session,
                                 const std::string& turn, const base::Error& err);

}  // namespace velmor::reviewloop
