// The watcher's loop: one thread owns the worker and waits on one poller
// for whatever comes first (a control, a review completion, an assessment
// request, file-system events, a timer on the loop's clock), handling one
// at a time. Serve builds it and tears down around it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/poller.h"
#include "sessionwatch/control.h"
#include "sessionwatch/loop_clock.h"
#include "sessionwatch/replies.h"
#include "sessionwatch/schedule.h"
#include "sessionwatch/worker.h"

namespace velmor::sessionwatch {

inline constexpr std::chrono::milliseconds kDebounceQuiet{750};
// A file rewritten without pause must not hold the rescan off for good.
inline constexpr std::chrono::seconds kDebounceCap{2};
inline constexpr std::chrono::seconds kLinger{15};
inline constexpr std::chrono::seconds kForegroundRescan{1};
inline constexpr std::chrono::seconds kPerTurnRescan{30};
inline constexpr std::chrono::seconds kScanLimit{10};
inline constexpr std::chrono::seconds kOperationLimit{20};
inline constexpr std::chrono::seconds kFingerprintLimit{5};

class Loop {
 public:
  Loop(Worker& w, base::Poller& poller, ControlQueue& controls, ReviewJobs& jobs, std::shared_ptr<LoopClock> clock)
      : w_(w), poller_(poller), controls_(controls), jobs_(jobs), clock_(std::move(clock)), replies_(w) {}

  // Runs until the watcher ends; Ok for every end but the context's, a
  // failed rescan and a failed final capture.
  base::Status run(const base::Context& ctx);
  // Whether the watcher ended as its agent asked it to (a stop or finish
  // answered, or the linger after a finish), rather than cancelled, idle
  // or failed: background preparations may then complete.
  bool endedGracefully() const { return graceful_; }

 private:
  using TimePoint = LoopClock::TimePoint;
  // What handling an event decided: nullopt to go on, else the loop's end.
  using Outcome = std::optional<base::Status>;

  void lingerStep();
  Outcome deferredStep(const base::Context& ctx);
  Outcome waitForEvent(const base::Context& ctx);
  Outcome handleControl(const base::Context& ctx, const std::shared_ptr<Control>& c);
  Outcome deferControl(const base::Context& ctx, const std::shared_ptr<Control>& c);
  Outcome answerDeferred(const base::Context& ctx, const Response& state, bool markDelivered);
  Outcome drainExpired(const base::Context& ctx);
  Outcome handleCompletion(const base::Context& ctx, Completion done);
  void fileEvent();
  Outcome rescan(const base::Context& ctx);
  Outcome cancel(const base::Context& ctx, Control& c);

  bool anyReviewOutstanding() const;
  bool draining() const { return !deferred_.empty(); }
  void touchControl();
  std::optional<TimePoint> nextTimer() const;
  bool due(const std::optional<TimePoint>& at) const { return at && clock_->Now() >= *at; }

  Worker& w_;
  base::Poller& poller_;
  ControlQueue& controls_;
  ReviewJobs& jobs_;
  std::shared_ptr<LoopClock> clock_;
  Replies replies_;

  bool graceful_ = false;
  bool finishing_ = false;
  bool captureAllowed_ = true;
  std::vector<std::shared_ptr<Control>> deferred_;
  TimePoint controlDeadline_{};
  std::optional<TimePoint> idleAt_;
  std::optional<TimePoint> lingerAt_;
  std::optional<TimePoint> drainAt_;
  std::optional<TimePoint> debounceAt_;
  std::optional<TimePoint> debounceFirst_;
  std::optional<TimePoint> rescanAt_;
  std::chrono::nanoseconds rescanEvery_{kForegroundRescan};
};

}  // namespace velmor::sessionwatch
