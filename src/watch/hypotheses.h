// The wait for an agent's review hypotheses: until when a review request
// waits for them, and whether the repository's request still does.
#pragma once

#include <string>

#include "base/text.h"
#include "watch/records.h"

namespace velmor::watch {

// The asked question's deadline when there is one, else 20 seconds after
// the request.
base::Time hypothesisDeadline(const State& s);

// Whether the repository's request still waits for hypotheses at now (an
// unreadable state, or submitted hypotheses, wait for nothing).
bool awaitingHypotheses(const std::string& dir, const std::string& repository, const base::Time& now);
bool awaitingHypotheses(const std::string& dir, const std::string& repository);

}  // namespace velmor::watch
