// The watcher's answers: every reply the loop gives is assembled here
// from the watcher's state (the open assessment requests, whether reviews
// are pending, the results, the findings collected so far with the
// agent's decisions, the notices and the upload approval), passes one
// reply step with the agent's hand-off flags, and reaches its connection
// through the control. The agent's decisions on findings are checked as
// one batch and reported to the service one by one; notices are
// acknowledged with the service.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sessionwatch/control.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/worker.h"

namespace velmor::sessionwatch {

// A reply with a pending notice for the user or an undecided finding.
bool hasPendingUserFeedback(const Response& r);
// As hasPendingUserFeedback, or an assessment request is listed.
bool hasPendingFeedback(const Response& r);

inline constexpr size_t kMaxFeedbackBatch = 64;
inline constexpr size_t kMaxFeedbackReason = 2000;
// How long the loop waits for a handler to have written its reply.
inline constexpr std::chrono::seconds kSentWait{1};

// The replies of one watcher, over its worker (the loop's thread alone
// calls them), keeping the findings collected in it.
class Replies {
 public:
  explicit Replies(Worker& w) : w_(w) {}

  // The current state; with final, repositories still running or due are
  // reported as not finished.
  Response response(bool final) const;
  // Adds the leads of every repository's result to the findings; entries
  // already there keep their decision.
  void collectFindings();

  // A repository due, or running while no listed request is its current
  // review's (which waits for the agent alone).
  bool otherReviewPending(const std::vector<HypothesisRequest>& listed) const;
  // Every open request was offered at a stop or has expired.
  bool assessmentsOfferedAtStop() const;
  void markHypothesesDelivered();
  // Marks the open requests offered at this stop; whether none was offered
  // for the first time (Codex: or every such one had been delivered).
  bool repeatStopHandoff();

  // The reply step: the stop and finding hand-off flags, the reply put,
  // then at most kSentWait for the handler to have written it.
  void reply(const base::Context& ctx, Control& c, Response r);
  void prepareClaudeFindingHandoff(Response& r, const Control& c);

  // "notice-ack" and "notice-reply".
  Response acknowledgeNotice(const base::Context& ctx, const Control& c);
  // Checks the whole batch, then reports each entry; entries reported
  // before a failure stay recorded.
  base::Status recordFeedback(const base::Context& ctx, const std::vector<Feedback>& batch);

  // By "<review id>/<lead id>".
  const std::map<std::string, Finding, std::less<>>& findings() const { return findings_; }

 private:
  Worker& w_;
  std::map<std::string, Finding, std::less<>> findings_;
};

}  // namespace velmor::sessionwatch
