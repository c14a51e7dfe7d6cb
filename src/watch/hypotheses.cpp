/*
 * Works out how long a review request waits for hypotheses and compares that with the current
 * time. The shorter overload supplies the system clock.
 */
#include "watch/hypotheses.h"

#include <chrono>

#include "watch/records_json.h"
#include "watch/store_json.h"

namespace velmor::watch {

base::Time hypothesisDeadline(const State& s) {
  // A stored deadline counts only together with a question; one without the other falls back to
  // the request time.
  if (!s.QuestionRequest.empty() && !s.HypothesisDeadline.IsZero()) return s.HypothesisDeadline;
  return s.RequestedAt.Add(std::chrono::seconds(20));
}

bool awaitingHypotheses(const std::string& dir, const std::string& repository, const base::Time& now) {
  State s;
  if (!Read(StatePath(dir, repository), s) || s.HypothesesSubmitted) return false;
  return now < hypothesisDeadline(s);
}

bool awaitingHypotheses(const std::string& dir, const std::string& repository) {
  return awaitingHypotheses(dir, repository, base::Time::FromSys(std::chrono::system_clock::now()));
}

}  // namespace velmor::watch
