/*
 * Drives the watcher in turns: each settles the linger timer, answers held controls if it can,
 * then waits for an event and handles it. Handlers return nullopt to go on, or a status that ends
 * the loop. A control that no branch answers at once is held in deferred_, and while that is not
 * empty the loop is draining: file events and rescan timers start no scan. A finish sets
 * finishing_, which has the same effect and lasts. Timers are optional times on clock_, where
 * unset means off.
 */
#include "sessionwatch/loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fswatch.h"
#include "sessionwatch/fingerprint.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/scan.h"

namespace velmor::sessionwatch {
namespace loop_cpp {

using std::chrono::nanoseconds;


// A child of ctx ending after d (real time: these bound work, not waits
// of the loop).
std::pair<base::Context, base::Context::CancelFunc> limited(const base::Context& ctx, nanoseconds d) {
  return base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(d));
}

Response emptyResponse() { return Response{}; }

}  // namespace loop_cpp

bool Loop::anyReviewOutstanding() const {
  return std::any_of(w_.repos.begin(), w_.repos.end(),
                     [](const auto& kv) { return kv.second.running || kv.second.pending; });
}

void Loop::touchControl() {
  if (!idleAt_) return;
  const Config& cfg = w_.cfg;
  TimePoint now = clock_->Now();
  controlDeadline_ = now + cfg.ControlTimeout;
  idleAt_ = now + std::min(cfg.ControlTimeout, cfg.IdleTimeout);
}

std::optional<LoopClock::TimePoint> Loop::nextTimer() const {
  std::optional<TimePoint> next;
  for (const auto& at : {idleAt_, lingerAt_, drainAt_, debounceAt_, rescanAt_}) {
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

base::Status Loop::run(const base::Context& ctx) {
  const Config& cfg = w_.cfg;
  // Captures for this agent stay shut until a checkpoint control arrives before any finish;
  // handleControl opens them.
  captureAllowed_ = !(cfg.Agent == "codex" && cfg.RequireHypotheses);
  TimePoint now = clock_->Now();
  if (cfg.IdleTimeout > std::chrono::nanoseconds::zero()) {
    controlDeadline_ = now + cfg.ControlTimeout;
    idleAt_ = now + std::min(cfg.ControlTimeout, cfg.IdleTimeout);
    rescanEvery_ = kPerTurnRescan;
  }
  rescanAt_ = now + rescanEvery_;
  while (true) {
    lingerStep();
    if (Outcome end = deferredStep(ctx)) return *end;
    if (Outcome end = waitForEvent(ctx)) return *end;
  }
}

// Ends a finished watcher after 15 quiet seconds. The time is set once and kept while nothing is
// outstanding: quiet from second 100 ends at 115, but work turning up at 110 clears it and the
// count starts anew.
void Loop::lingerStep() {
  if (!finishing_ || draining()) return;
  replies_.collectFindings();
  if (!anyReviewOutstanding() && !hasPendingFeedback(replies_.response(false))) {
    if (!lingerAt_) lingerAt_ = clock_->Now() + kLinger;
  } else {
    lingerAt_.reset();
  }
}

// Answers the held controls once no review is outstanding and the notices, if awaited, are known.
// An assessment request breaks that wait even while a review runs, so the agent sees it before the
// drain expires.
Loop::Outcome Loop::deferredStep(const base::Context& ctx) {
  if (!draining()) return std::nullopt;
  bool busy = anyReviewOutstanding() || (w_.cfg.NoticesReady && !w_.cfg.NoticesReady->Raised());
  replies_.collectFindings();
  Response state = replies_.response(false);
  if (busy && state.HypothesisRequests.empty()) return std::nullopt;
  return answerDeferred(ctx, state, true);
}

// Gives every held control the same state. The loop ends if one of them is not a checkpoint, or if
// one is a finish and no feedback is pending; otherwise only the drain ends, and a finish with
// feedback left keeps the loop running with finishing_ set.
Loop::Outcome Loop::answerDeferred(const base::Context& ctx, const Response& state, bool markDelivered) {
  bool end = std::any_of(deferred_.begin(), deferred_.end(), [](const auto& c) { return !c->checkpoint; });
  end = end || (std::any_of(deferred_.begin(), deferred_.end(), [](const auto& c) { return c->finish; }) &&
                !hasPendingFeedback(state));
  if (end) w_.closeListener();
  for (const auto& c : deferred_) {
    if (markDelivered && c->checkpoint && !c->finish) replies_.markHypothesesDelivered();
    replies_.reply(ctx, *c, state);
  }
  if (end) {
    graceful_ = true;
    return base::Ok();
  }
  drainAt_.reset();
  deferred_.clear();
  return std::nullopt;
}

Loop::Outcome Loop::drainExpired(const base::Context& ctx) {
  drainAt_.reset();
  replies_.collectFindings();
  return answerDeferred(ctx, replies_.response(true), false);
}

Loop::Outcome Loop::waitForEvent(const base::Context& ctx) {
  // One event per turn, so that the steps before the wait see the effect
  // of each; several ready at once are taken in this order, which puts
  // none of them off for long.
  while (true) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (due(idleAt_)) return base::Ok();
    if (due(lingerAt_)) {
      w_.closeListener();
      graceful_ = true;
      return base::Ok();
    }
    if (auto wait = jobs_.hypothesisReady().TryTake()) {
      w_.hypotheses.Add(*wait);
      return std::nullopt;
    }
    if (auto c = controls_.TryTake()) return handleControl(ctx, c);
    if (due(drainAt_)) return drainExpired(ctx);
    if (auto done = jobs_.completed().TryTake()) return handleCompletion(ctx, std::move(*done));
    if (w_.watcher) {
      auto batch = w_.watcher->TryNext();
      if (!batch) {
        if (batch.error().Is(base::ErrWatcherClosed())) return base::Ok();
        // Dropped events may hide any change: as good as an event.
        if (batch.error().Is(base::ErrEventQueueOverflow())) fileEvent();
        return std::nullopt;
      }
      if (!batch->empty()) {
        fileEvent();
        return std::nullopt;
      }
    }
    if (due(debounceAt_)) {
      // Cleared before the check below: a time left in the past would stay due and keep the loop
      // from blocking again.
      debounceAt_.reset();
      debounceFirst_.reset();
      if (finishing_ || draining()) return std::nullopt;
      return rescan(ctx);
    }
    if (due(rescanAt_)) {
      // Steps over missed periods instead of scanning once for each: with a period of 1 s, a due
      // time of 5 s and now at 7.5 s, the next is 8 s.
      TimePoint now = clock_->Now();
      while (*rescanAt_ <= now) *rescanAt_ += rescanEvery_;
      // A pending debounce will scan shortly, so the periodic scan gives way to it.
      if (finishing_ || draining() || debounceAt_) return std::nullopt;
      return rescan(ctx);
    }
    std::optional<base::Clock::time_point> until;
    if (auto next = nextTimer()) until = clock_->BlockUntil(*next);
    auto waited = poller_.Wait(ctx, until);
    if (!waited) return base::Fail(waited.error());
    // A wake without an event (the notices became known, the clock moved)
    // may settle what the steps before the wait look at.
    if (*waited == 0) return std::nullopt;
  }
}

// Puts the rescan off with each event, but no further than 2 s after the first of the burst.
// Events at 0, 700 and 1400 ms set it to 750, 1450 and then 2000 ms, since 2150 is over the cap.
void Loop::fileEvent() {
  if (finishing_ || draining()) return;
  TimePoint now = clock_->Now();
  if (!debounceFirst_) debounceFirst_ = now;
  debounceAt_ = std::min(now + kDebounceQuiet, *debounceFirst_ + kDebounceCap);
}

Loop::Outcome Loop::rescan(const base::Context& ctx) {
  auto [scanCtx, cancel] = loop_cpp::limited(ctx, kScanLimit);
  w_.sourceChanged = false;
  base::Status st = scan(scanCtx, w_, ScanKind::kRescan);
  cancel();
  if (!st) return base::Fail(st.error());
  // A source change extends the idle time, but never past controlDeadline_. With a control timeout
  // of 60 s, an idle timeout of 20 s and the last control at 0, a change seen at 15 moves the end
  // to 35, and one at 45 moves it to 60, not 65.
  if (idleAt_ && w_.sourceChanged) {
    TimePoint now = clock_->Now();
    idleAt_ = now + std::min<std::chrono::nanoseconds>(controlDeadline_ - now, w_.cfg.IdleTimeout);
  }
  if (captureAllowed_) jobs_.schedule(ctx);
  return std::nullopt;
}

Loop::Outcome Loop::cancel(const base::Context& ctx, Control& c) {
  w_.closeListener();
  replies_.reply(ctx, c, replies_.response(true));
  return base::Ok();
}

// The first matching branch wins, so their order matters. What matches none falls through to
// deferControl and is normally answered in a later turn.
Loop::Outcome Loop::handleControl(const base::Context& ctx, const std::shared_ptr<Control>& c) {
  touchControl();
  const Config& cfg = w_.cfg;
  if (c->findingDenied) {
    w_.findingToolDenied = true;
    replies_.reply(ctx, *c, loop_cpp::emptyResponse());
    return std::nullopt;
  }
  if (!c->assessmentID.empty()) {
    w_.hypotheses.RecordAssessmentDenial(ctx, c->assessmentID, c->assessmentDenial, cfg.Agent, w_.allowed);
    replies_.reply(ctx, *c, loop_cpp::emptyResponse());
    return std::nullopt;
  }
  if (c->finish) finishing_ = true;
  // A checkpoint that also finishes does not open captures, since finishing_ is already set by
  // then.
  if (c->checkpoint && !finishing_) captureAllowed_ = true;
  if (c->hypotheses) {
    base::Status st = w_.hypotheses.RecordHypotheses(*c->hypotheses);
    Response r = replies_.response(false);
    if (!st) r.Error = st.error().message();
    replies_.reply(ctx, *c, std::move(r));
    return std::nullopt;
  }
  if (!c->addDirectory.empty()) {
    Response r = replies_.response(false);
    if (draining()) {
      r.Error = "watcher is finishing; cannot add a directory";
    } else {
      auto [addCtx, cancelAdd] = loop_cpp::limited(ctx, kOperationLimit);
      if (base::Status st = addDirectory(addCtx, w_, c->addDirectory); !st) r.Error = st.error().message();
      cancelAdd();
    }
    replies_.reply(ctx, *c, std::move(r));
    return std::nullopt;
  }
  if (!c->noticeID.empty() || c->noticeRevision != 0) {
    replies_.reply(ctx, *c, replies_.acknowledgeNotice(ctx, *c));
    return std::nullopt;
  }
  if (c->results || c->listFindings) {
    replies_.reply(ctx, *c, replies_.response(false));
    return std::nullopt;
  }
  if (!c->feedback.empty()) {
    auto [fbCtx, cancelFb] = loop_cpp::limited(ctx, kOperationLimit);
    base::Status st = replies_.recordFeedback(fbCtx, c->feedback);
    cancelFb();
    Response r = replies_.response(false);
    if (!st) r.Error = st.error().message();
    replies_.reply(ctx, *c, std::move(r));
    return std::nullopt;
  }
  if (c->cancelAssessment) {
    replies_.collectFindings();
    Response r = replies_.response(false);
    // Cancels the watcher only when unanswered assessment requests are all that is left of a
    // finish; with another review or user feedback pending, the control just gets the current
    // state.
    if (cfg.Agent == "codex" && finishing_ && !r.OtherReviewPending && !hasPendingUserFeedback(r) &&
        !r.HypothesisRequests.empty() && replies_.assessmentsOfferedAtStop()) {
      return cancel(ctx, *c);
    }
    replies_.reply(ctx, *c, std::move(r));
    return std::nullopt;
  }
  if (c->cancel) return cancel(ctx, *c);
  return deferControl(ctx, c);
}

// Holds the control until deferredStep or drainExpired answers it. Only the first one held starts
// the drain timer and takes the final capture; later ones share its deadline.
Loop::Outcome Loop::deferControl(const base::Context& ctx, const std::shared_ptr<Control>& c) {
  if (!draining()) {
    std::chrono::nanoseconds drain = drainTimeout(w_.cfg);
    drainAt_ = clock_->Now() + drain;
    // Always a fresh look: an edit through a hard link from outside the
    // watched trees, or through a memory map, raises no file event, and
    // files whose status is unchanged cost the capture no reading.
    if (captureAllowed_) {
      auto [finalCtx, cancelFinal] = loop_cpp::limited(ctx, drain);
      base::Status st = scan(finalCtx, w_, ScanKind::kFinal);
      cancelFinal();
      if (!st) {
        Response failed;
        failed.Error = fmt::format("capture final changes: {}", st.error().message());
        // This control is not in deferred_ yet, so it needs its own reply before the loop fails.
        replies_.reply(ctx, *c, std::move(failed));
        return base::Fail(st.error());
      }
    } else {
      // With captures shut, pending reviews are dropped; left set, they would keep deferredStep
      // busy.
      for (auto& [_, repo] : w_.repos) repo.pending = false;
    }
  }
  deferred_.push_back(c);
  jobs_.schedule(ctx);
  return std::nullopt;
}

// A completion whose version no longer matches its repository leaves that repository's state and
// result alone, though scheduling still runs.
Loop::Outcome Loop::handleCompletion(const base::Context& ctx, Completion done) {
  const Config& cfg = w_.cfg;
  auto it = w_.repos.find(done.path);
  if (it != w_.repos.end() && it->second.version == done.version) {
    Repository& repo = it->second;
    repo.running = false;
    repo.cancel = nullptr;
    w_.hypotheses.RemoveRepository(done.path);
    // Allows one retry in a row: a second expiry falls through and is stored as the result, which
    // clears the flag for later reviews.
    if (cfg.RequireHypotheses && done.result.AssessmentExpired && !repo.retriedAssessment) {
      // One more chance for the agent, on the same snapshot once the turn
      // is finishing, on a fresh one otherwise.
      if (!finishing_) {
        auto [fpCtx, cancelFp] = loop_cpp::limited(ctx, kFingerprintLimit);
        if (auto fp = workspaceFingerprint(fpCtx, cfg.Env, done.path, &repo.looked)) repo.observed = std::move(*fp);
        cancelFp();
      } else if (!repo.pending) {
        repo.frozen = std::move(done.capture);
      }
      repo.retriedAssessment = true;
      repo.pending = true;
      jobs_.schedule(ctx);
      return std::nullopt;
    }
    repo.retriedAssessment = false;
    repo.result = done.result;
    // An expiry that reaches the result stops further reviewing: nothing stays pending, and
    // finishing_ keeps events and timers from scanning, so the linger can start once running
    // reviews end.
    if (done.result.Error.find(ErrAssessmentExpired().message()) != std::string::npos) {
      for (auto& [_, other] : w_.repos) other.pending = false;
      finishing_ = true;
    }
    if (cfg.Report) cfg.Report(done.result);
  }
  jobs_.schedule(ctx);
  return std::nullopt;
}

}  // namespace velmor::sessionwatch
