// Review scheduling: a due repository becomes a review job. The loop's
// schedule takes (or leaves to the job) the snapshot, gives the repository
// a new version and starts the job; the job waits for one of four review
// slots, runs the review and hands its completion back to the loop. A
// per-turn job also asks the agent for its Quick review assessment through
// the loop, and starts the background preparation of the repository.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/task_group.h"
#include "sessionwatch/edit_scope.h"
#include "sessionwatch/handoff.h"
#include "sessionwatch/hypothesis_wait.h"
#include "sessionwatch/loop_clock.h"
#include "sessionwatch/preparation.h"
#include "sessionwatch/snapshot.h"
#include "sessionwatch/worker.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

inline constexpr int kReviewSlots = 4;
// The limit of a job that does not wait for the agent, slot wait included.
inline constexpr std::chrono::seconds kJobLimit{300};
inline constexpr std::chrono::seconds kCaptureLimit{10};
// How much of the turn's diff an assessment request carries.
inline constexpr size_t kRequestDiffBytes = 1048576;
// Room for completions, so that a finishing job rarely waits for the loop.
inline constexpr size_t kCompletionRoom = 64;

// The base a capture against an edit baseline starts from: the baseline's
// reviewable files with their contents, and the paths it excluded.
struct BaselineBase {
  sourcesnapshot::Manifest manifest;
  sourcesnapshot::SkipMap excluded;
};
BaselineBase baselineBase(const EditBaseline& baseline);

// Captures root for review, within kCaptureLimit: against the baseline
// when one is given, else against the repository's own Git base.
base::Result<ReviewSnapshot> capture(const base::Context& ctx, const base::Environment& env, const std::string& root,
                                     const EditBaseline* baseline);

// The assessment request of a job's turn diff: its id, the diff cut to
// kRequestDiffBytes, and the digest of the whole.
HypothesisRequest assessmentRequest(const Config& job, const std::string& repository, const std::string& diff,
                                    int64_t revision);

// Hands an assessment request's wait to the loop; false when the context
// ended first.
using AssessmentHandOff = std::function<bool(const base::Context& ctx, std::shared_ptr<HypothesisWait> wait)>;

// The work of a job's assessment-request hook: the service's selection of
// areas (when it offers one: triage not null), the request, its hand-off, and the wait for
// the agent's answer, at most answerTime once the request was delivered.
// The answer goes into job.assessment; only "assessed" gives hypotheses.
base::Result<std::vector<ferrowick::WorkspaceHypothesis>> requestAssessment(
    const base::Context& ctx, TriageClient* triage, const Config& job, const ReviewSnapshot& snapshot,
    const std::string& repository, const std::string& diff, int64_t revision, const AssessmentHandOff& handOff,
    std::chrono::nanoseconds answerTime = kAnswerTime);

// The review jobs of one watcher and the hand-offs through which they
// reach the loop. schedule belongs to the loop's thread; the jobs run on
// threads of their own.
class ReviewJobs {
 public:
  // wake: the loop's poller's Wake, called when a hand-off has something.
  ReviewJobs(const base::Context& loopCtx, Worker& w, std::shared_ptr<LoopClock> clock, std::function<void()> wake);
  // Cancels and joins every job.
  ~ReviewJobs();
  ReviewJobs(const ReviewJobs&) = delete;
  ReviewJobs& operator=(const ReviewJobs&) = delete;

  Handoff<Completion>& completed() { return completed_; }
  Handoff<std::shared_ptr<HypothesisWait>>& hypothesisReady() { return hypothesisReady_; }
  Preparations& preparations() { return *preparations_; }

  // Starts a job for every repository that is due and not running.
  void schedule(const base::Context& ctx);

  // Jobs started and not yet ended.
  int Running() const { return running_.load(std::memory_order_acquire); }
  // Jobs that hold a slot now.
  int InSlots();
  // Waits until every job has returned (their contexts end with the
  // loop's).
  void Wait();

 private:
  struct job;
  void run(job j);
  base::Status takeSlot(const base::Context& ctx, std::optional<LoopClock::TimePoint> deadline);
  void releaseSlot();

  base::Context loopCtx_;
  Worker& w_;
  std::shared_ptr<LoopClock> clock_;
  Handoff<Completion> completed_;
  Handoff<std::shared_ptr<HypothesisWait>> hypothesisReady_;
  std::unique_ptr<Preparations> preparations_;

  std::mutex mu_;
  std::condition_variable cv_;
  int slotsTaken_ = 0;
  std::atomic<int> running_{0};
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace velmor::sessionwatch
