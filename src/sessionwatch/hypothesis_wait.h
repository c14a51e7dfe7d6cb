// The agent's Quick review assessment: what a valid answer is, the wait of
// one pending request (on its review job's thread), and the map of pending
// waits that the watcher's loop alone owns and changes, recording answers
// and denials into it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sessionwatch/records.h"

namespace velmor::sessionwatch {

// How long the agent has to answer once its request was handed over.
inline constexpr std::chrono::minutes kAnswerTime{10};

// A hypothesis the service can act on: a clean relative path inside the
// repository, a positive line, and a suspected defect and a check of 1 to
// 400 code points each (not only white space).
bool validHypothesis(std::string_view path, int64_t line, std::string_view hypothesis, std::string_view check);

// One pending request. The loop marks it delivered, puts the one answer
// and reads the flags; the review job waits on it. The flags are read by
// any thread without blocking.
class HypothesisWait {
 public:
  explicit HypothesisWait(HypothesisRequest request) : request_(std::move(request)) {}

  const HypothesisRequest& Request() const { return request_; }

  // Raised once the request has been handed to the agent.
  void MarkDelivered();
  bool Delivered() const { return delivered_.load(std::memory_order_acquire); }
  // Raised once the answer time after delivery ran out.
  bool Expired() const { return expired_.load(std::memory_order_acquire); }

  // Hands over the single answer; false when one was already put.
  bool Put(HypothesisResponse answer);

  // Waits for the answer: without time limit before delivery, for
  // answerTime after it (then "agent response timed out after retrieval",
  // and the request is expired), or until the context ends.
  base::Result<HypothesisResponse> Wait(const base::Context& ctx, std::chrono::nanoseconds answerTime);

  // Used by the loop alone: whether the request was offered at a stop.
  bool stopOffered = false;

 private:
  const HypothesisRequest request_;
  std::atomic<bool> delivered_{false};
  std::atomic<bool> expired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HypothesisResponse> reply_;
  bool taken_ = false;
};

// Answers the approval test: whether uploads of the repository (empty:
// of anything) are still approved.
using ApprovalTest = std::function<bool(const base::Context& ctx, const std::string& repository)>;

// The pending waits by request id. Not locked: one thread (the watcher's
// loop) owns it; the waits themselves may be shared with their jobs.
class HypothesisWaits {
 public:
  void Add(std::shared_ptr<HypothesisWait> w);
  std::shared_ptr<HypothesisWait> Find(std::string_view requestID) const;
  void Remove(std::string_view requestID);
  // Drops the waits of a repository whose review job ended.
  void RemoveRepository(std::string_view repository);
  const std::map<std::string, std::shared_ptr<HypothesisWait>, std::less<>>& All() const { return waits_; }

  // Checks the agent's answer against its request and hands it over; a
  // refusal leaves the wait as it was, so a corrected answer may follow.
  base::Status RecordHypotheses(HypothesisResponse answer);
  // Ends the wait with the denial, but only for a known denial kind on a
  // Claude watcher, a pending unexpired wait and a repository still
  // approved; otherwise nothing happens.
  void RecordAssessmentDenial(const base::Context& ctx, std::string_view requestID, std::string_view denial,
                              std::string_view agent, const ApprovalTest& allowed);

 private:
  std::map<std::string, std::shared_ptr<HypothesisWait>, std::less<>> waits_;
};

}  // namespace velmor::sessionwatch
