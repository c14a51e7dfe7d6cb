/*
 * Takes one checkout from the state records that hooks write to a finished review. Run starts the
 * optional activation reporter and a loop that alternates a pass with a wait for file changes or a
 * delay. A pass may retry a failed review from its kept capture and end there; otherwise it does
 * the upkeep and captures the worktree when the state asks for it. captureAndDecide then reviews
 * that capture, waits or leaves it. The last settled digest, the pending request with its capture
 * and the retry time carry over between passes and decide what the next one does.
 */
#include "reviewloop/loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/saturating_time.h"
#include "base/task_group.h"
#include "ferrowick/response_error.h"
#include "ferrowick/workspace.h"
#include "paths/paths.h"
#include "reviewloop/baseline.h"
#include "reviewloop/review_capture.h"
#include "watch/baseline_request.h"
#include "watch/config.h"
#include "watch/feedback_json.h"
#include "watch/hypotheses.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace loop_cpp {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultInterval = std::chrono::seconds(60);
// The first try counts: captureAndDecide sets attempts_ to 1 and pass raises it to 2 and 3, so two
// retries follow a failure before the loop gives up.
constexpr int kMaxAttempts = 3;
// Bounds how long feedback can hold up a pass: with the default limit of 3 seconds per upload, the
// time limits add up to 9 seconds.
constexpr std::size_t kFeedbackPerPass = 3;

// The part after the last slash: "/src/app" gives "app", a path without a slash comes back whole,
// and one ending in a slash gives an empty name.
std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string roundedMillis(nanoseconds d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// A refusal that a retry cannot change: the review or lead is gone, the
// request is malformed. Time-outs and rate limits are worth retrying, and
// so are 401 and 403: the same answer goes through once the person signs
// in again or the permission comes back.
bool permanentRefusal(const base::Error& err) {
  const auto* re = err.As<ferrowick::ResponseError>();
  // An error that carries no service response, such as a broken connection, says nothing about the
  // record, so it stays retryable.
  if (re == nullptr) return false;
  switch (re->StatusCode) {
    case 401: case 403: case 408: case 429:
      return false;
    default:
      // So 404 and 422 are final, while 500 is worth another try.
      return re->StatusCode >= 400 && re->StatusCode < 500;
  }
}

// Removes path when it is still the file that was read (a hook may have
// put a newer answer there meanwhile: that one must stay).
bool removeIfSame(const std::string& path, const struct stat& read) {
  struct stat now;
  if (lstat(path.c_str(), &now) != 0) return false;
  // A file renamed over path has another inode, so device and inode together tell the file that
  // was read from its replacement.
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) return false;
  return unlink(path.c_str()) == 0;
}

// One checkout's state between passes. pending_ and pendingCapture_ are set together after a
// failed review and cleared together by dropPending, so code that finds pending_ set may
// dereference both.
class reviewLoop {
 public:
  reviewLoop(const Runner& r, const loopTimings& t, std::string path)
      : r_(r), t_(t), path_(std::move(path)), name_(baseName(path_)) {}

  void run(const base::Context& ctx);

 private:
  base::Time wallNow() const { return base::Time::FromSys(r_.now()); }
  // No retry time means that nothing holds a review back.
  bool retryPassed() const { return !retryAt_ || base::Clock::now() >= *retryAt_; }
  nanoseconds retryLeft() const {
    if (!retryAt_) return nanoseconds::zero();
    return std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(*retryAt_ - base::Clock::now()));
  }
  // Leaves retryAt_ and attempts_ alone; a caller that wants the next request to start afresh
  // resets them itself.
  void dropPending() {
    pending_.reset();
    pendingCapture_.reset();
  }
  // A pass; false when the loop is to stop. delay is the wait after it.
  bool pass(const base::Context& ctx, nanoseconds& delay);
  // Capture and decide; false when the loop is to stop.
  bool captureAndDecide(const base::Context& ctx, nanoseconds& delay);

  Runner r_;
  // Borrowed, so the timings must outlive the loop. Run meets this by returning only after run
  // has.
  const loopTimings& t_;
  std::string path_;
  std::string name_;
  base::Time cutoff_;
  nanoseconds interval_{};
  std::unique_ptr<filesystemEvents> events_;
  base::Clock::time_point refreshedAt_{};

  std::optional<watch::State> pending_;
  std::optional<sourcesnapshot::Capture> pendingCapture_;
  std::optional<base::Clock::time_point> retryAt_;
  int attempts_ = 0;
  // Digest of the last settled capture: reviewed, finished without a review, or given up after the
  // last attempt. It keeps the same content from being reviewed over and over.
  std::string lastReviewed_;
  // The request that was settled along with lastReviewed_; in all-changes mode a new prompt is
  // judged against it.
  std::optional<watch::State> previous_;
  // Holds either a capture digest or the last capture error logged. It serves only to log the same
  // thing once rather than on each pass.
  std::string lastSeen_;
  base::Time lastDiagnostic_;
  watch::Owner baselineMemory_;
};

void reviewLoop::run(const base::Context& ctx) {
  if (ctx.Done() || watch::RepositoryRemoved(ctx, r_.Env, r_.Root, path_)) return;
  // Requests stamped before this time belong to an earlier run and do not start a review, except
  // in all-changes mode.
  cutoff_ = r_.StartedAt.IsZero() ? wallNow() : r_.StartedAt;
  interval_ = r_.Interval <= nanoseconds::zero() ? kDefaultInterval : r_.Interval;

  eventsRunner er;
  er.root = r_.Root;
  er.startedAt = cutoff_;
  er.debug = r_.Debug;
  // The line goes in as an argument, so braces in it are not read as format fields.
  er.logf = [this](const std::string& line) { r_.logf("{}", line); };
  er.hookDiagnostics = [this](const std::string& repo, base::Time cursor) {
    return logHookDiagnostics(r_, repo, cursor);
  };
  er.settle = t_.settle;
  er.env = r_.Env;
  auto events = filesystemEvents::New(ctx, path_, std::move(er));
  // Failure here is not fatal: events_ stays null and the loop goes on with checks by interval.
  if (!events) {
    if (ctx.Done()) return;
    r_.logf("{}: filesystem notifications unavailable; checking every {} ({}).", name_,
            base::FormatDuration(interval_), events.error().message());
  } else {
    events_ = std::move(*events);
    refreshedAt_ = base::Clock::now();
    r_.debugf("{}: filesystem notifications enabled; fallback scan every {}", path_, base::FormatDuration(interval_));
  }
  if (!r_.WatchSession.empty() && !ctx.Done()) {
    // The record only informs watch status; the loop works without it.
    (void)watch::SetWatchRuntime(r_.Root, path_, r_.WatchSession, r_.WatchToken, watch::kStatusWatching);
  }
  for (int n = 1;; ++n) {
    if (t_.onPass) t_.onPass(n);
    nanoseconds delay{};
    if (!pass(ctx, delay)) return;
    if (!waitForChanges(events_.get(), ctx, interval_, delay, t_.settle)) return;
  }
}

bool reviewLoop::pass(const base::Context& ctx, nanoseconds& delay) {
  if (ctx.Done() || watch::RepositoryRemoved(ctx, r_.Env, r_.Root, path_)) return false;

  // Retries from the kept capture without scanning again. If the state no longer holds the same
  // request, the pending review is dropped and the pass goes on as usual; it also goes on, with
  // the review still pending, when no retry is asked for.
  if (pending_ && retryPassed()) {
    watch::State cur;
    if (!watch::Read(watch::StatePath(r_.Root, path_), cur) || !watch::sameReviewRequest(cur, *pending_) || cur.Ambiguous) {
      dropPending();
      attempts_ = 0;
    } else if (watch::retryReviewRequested(r_.Root, path_, pendingCapture_->Digest, *pending_)) {
      r_.logf("{}: retrying the pending review.", name_);
      base::Status st = reviewForRequest(ctx, path_, &*pending_, r_, *pendingCapture_, t_);
      ++attempts_;
      // Checked before the result is used, so a review cut short by shutdown is not recorded as
      // settled.
      if (ctx.Done()) return false;
      bool finished = !st && st.error().Is(ErrFinishedWithoutReview());
      // Success, a final answer without a review and the third failure all settle the digest;
      // after that the same content is not tried again on its own.
      if (st || finished || attempts_ >= kMaxAttempts) {
        lastReviewed_ = pendingCapture_->Digest;
        previous_ = *pending_;
        if (!st && !finished) r_.logf("{}: review failed after {} attempts ({}).", name_, attempts_, st.error().message());
        dropPending();
      } else {
        retryAt_ = base::Clock::now() + t_.retryDelay;
        markRetrying(r_, path_);
      }
      delay = t_.retryDelay;
      return true;
    }
  }

  if (!pending_) prepareBaseline(ctx, r_, path_, cutoff_, baselineMemory_, t_);
  // With notifications on, the events runner prints the diagnostics through the callback set in
  // run, with a cursor of its own.
  if (r_.Debug && !events_) lastDiagnostic_ = logHookDiagnostics(r_, path_, lastDiagnostic_);
  // A busy lock means another loop of this state directory uploads now.
  (void)watch::Locked(r_.Root, "feedback-upload", [&]() -> base::Status {
    flush(r_, ctx, t_);
    return base::Ok();
  });
  refreshUnavailableReview(ctx, path_, r_, t_);

  // Looks only at small state records, so an idle pass ends without scanning the worktree.
  bool capture = captureRequested(r_.Root, path_, cutoff_, lastReviewed_, wallNow());
  if (!capture && r_.Config.AllChanges) capture = watch::allChangesTask(r_.Root, path_).Current;
  if (!capture) {
    // A pending review shortens the wait to what is left of its retry delay.
    delay = pending_ ? retryLeft() : nanoseconds::zero();
    return true;
  }
  return captureAndDecide(ctx, delay);
}

bool reviewLoop::captureAndDecide(const base::Context& ctx, nanoseconds& delay) {
  const bool allChanges = r_.Config.AllChanges;
  // The watch set is refreshed at most once per interval, and only on passes that capture.
  if (events_ && base::Clock::now() - refreshedAt_ >= interval_) {
    events_->refresh(ctx, interval_, [this](const std::string& line) { r_.debugf("{}", line); });
    refreshedAt_ = base::Clock::now();
  }
  r_.debugf("{}: scanning working tree", path_);
  auto started = base::Clock::now();
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, t_.captureLimit);
  auto captured = captureForReview(cctx, r_.Env, r_.Root, path_, r_.Base);
  cancel();
  // Asks ctx, not cctx: a capture that ran into its own time limit is an ordinary failure handled
  // below, while the end of ctx stops the loop.
  if (ctx.Done()) return false;
  if (!captured) {
    const base::Error& err = captured.error();
    r_.debugf("{}: scan finished in {}: {}", path_, roundedMillis(base::Clock::now() - started), err.message());
    bool changing = err.Is(sourcesnapshot::ErrWorktreeChanged());
    std::string message = changing ? "files changed during capture; retrying after they settle" : err.message();
    // Having no changes is normal and shows only in the debug log. Other messages are logged once,
    // until lastSeen_ changes.
    if (!err.Is(sourcesnapshot::ErrNoChanges()) && message != lastSeen_) {
      r_.logf("{}: {}", path_, message);
      lastSeen_ = message;
    }
    // Files that moved during the capture get a short delay, 750 milliseconds by default, since
    // they are likely to settle soon.
    delay = changing ? t_.changingDelay : nanoseconds::zero();
    return true;
  }
  const sourcesnapshot::Capture& cap = *captured;
  if (!cap.Source.Dirty && !allChanges) {
    r_.debugf("{}: working tree clean", path_);
    delay = nanoseconds::zero();
    return true;
  }

  // A failure in this step is logged and does not end the pass. The step stays ahead of
  // agentReviewRequested, which reads the state afresh, so a request queued here would count in
  // this same pass.
  base::Status recovery = base::Ok();
  if (allChanges) {
    recovery = queueAllChanges(ctx, r_, path_, cap);
  } else {
    auto resumed = resumeCompletedEdit(ctx, r_, path_, cap);
    if (!resumed) {
      recovery = base::Fail(resumed.error());
    } else if (*resumed) {
      r_.logf("{}: files settled; resuming the agent review.", name_);
    }
  }
  if (!recovery) {
    if (recovery.error().Is(ErrCaptureEditScope())) {
      r_.logf("{}: edit capture recovery failed: {}", name_, recovery.error().message());
    } else {
      r_.debugf("{}: could not update capture recovery: {}", path_, recovery.error().message());
    }
  }
  r_.debugf("{}: snapshot captured in {}", path_, roundedMillis(base::Clock::now() - started));

  bool requested = agentReviewRequested(r_.Root, path_, cap.Digest,
                                        allChanges ? std::nullopt : std::optional<base::Time>(cutoff_));
  // The state may have moved on since the failure. Another request drops the pending one together
  // with its retry time, so the new one need not sit out the old delay.
  if (pending_) {
    watch::State cur;
    if (!watch::Read(watch::StatePath(r_.Root, path_), cur) || !watch::sameReviewRequest(cur, *pending_)) {
      dropPending();
      retryAt_.reset();
    } else if (watch::retryReviewRequested(r_.Root, path_, cap.Digest, *pending_)) {
      // A failed review may still be wanted although agentReviewRequested found no standing
      // request for this capture.
      requested = true;
    }
  }
  if (cap.Digest != lastSeen_) {
    if (requested) {
      if (allChanges) {
        r_.logf("{}: source change detected.", name_);
      } else {
        r_.logf("{}: agent change detected.", name_);
      }
    } else {
      r_.debugf("{}: local snapshot recorded; waiting for an agent edit", path_);
    }
    lastSeen_ = cap.Digest;
  }
  // The gate before any review: without a request the capture goes no further.
  if (!requested) {
    r_.debugf("{}: no new review request from an agent; no upload", path_);
    delay = nanoseconds::zero();
    return true;
  }
  if (watch::awaitingHypotheses(r_.Root, path_, wallNow())) {
    r_.debugf("{}: waiting briefly for agent review hypotheses", path_);
    watch::State s;
    nanoseconds left{};
    // The state is read again for the deadline. One 3 seconds ahead gives a 3 second wait; one
    // already past, or an unreadable state, gives 1 millisecond, so the delay stays above zero.
    if (watch::Read(watch::StatePath(r_.Root, path_), s)) left = watch::hypothesisDeadline(s).Sub(wallNow());
    delay = std::max<nanoseconds>(left, std::chrono::milliseconds(1));
    return true;
  }

  bool now = false;
  // New content is reviewed as soon as no retry delay is running. Content already settled is
  // reviewed again only in all-changes mode, and only when a new prompt asks for it.
  if (cap.Digest != lastReviewed_) {
    now = retryPassed();
  } else {
    now = allChanges && watch::newPromptRequestsReview(r_.Root, path_, previous_ ? &*previous_ : nullptr) && retryPassed();
  }
  if (now) {
    watch::State request;
    if (base::Status read = watch::Read(watch::StatePath(r_.Root, path_), request); !read) {
      r_.debugf("{}: could not read the pending request: {}", path_, read.error().message());
      // An unreadable state does not block the review; it goes on with a blank request.
      request = watch::State{};
    }
    if (pending_) r_.logf("{}: retrying the pending review.", name_);
    base::Status st = reviewForRequest(ctx, path_, &request, r_, cap, t_);
    if (ctx.Done()) return false;
    if (st) {
      lastReviewed_ = cap.Digest;
      retryAt_.reset();
      dropPending();
      previous_ = request;
      delay = nanoseconds::zero();
    } else if (st.error().Is(ErrFinishedWithoutReview())) {
      lastReviewed_ = cap.Digest;
      if (allChanges) {
        r_.logf("{}: {}. Waiting for a new prompt or change.", name_, st.error().message());
      } else {
        r_.logf("{}: {}. Waiting for a new change.", name_, st.error().message());
      }
      dropPending();
      previous_ = request;
      delay = nanoseconds::zero();
    } else {
      // The request and capture are copied because both are locals of this pass. Retries then send
      // the content that was asked about, even if the worktree has changed since.
      pending_ = request;
      pendingCapture_ = cap;
      attempts_ = 1;
      retryAt_ = base::Clock::now() + t_.retryDelay;
      r_.logf("{}: review unavailable; retrying in 15 seconds while watching for edits ({})", path_,
              st.error().message());
      markRetrying(r_, path_);
      delay = t_.retryDelay;
    }
    return true;
  }
  if (cap.Digest == lastReviewed_) {
    r_.debugf("{}: unchanged since last review", path_);
    delay = nanoseconds::zero();
    return true;
  }
  // Reached only with unsettled content while a retry delay is running, so the wait is the rest of
  // that delay.
  nanoseconds left = retryLeft();
  r_.debugf("{}: retry in {}", path_, base::FormatDuration(std::chrono::round<std::chrono::seconds>(left)));
  delay = left;
  return true;
}

}  // namespace loop_cpp

void Run(const Runner& runner, const base::Context& ctx, const std::string& checkout, const loopTimings& timings) {
  // The reporter ends with the loop: the group cancels and joins it.
  base::TaskGroup tasks(ctx);
  // The reporter borrows runner and checkout, which is sound because tasks joins it before Run
  // returns. The loop is declared after tasks and so is destroyed first.
  if (runner.Config.ActivationReporting) {
    // Without a thread to spare the loop runs unreported.
    (void)tasks.Spawn([&runner, &checkout](const base::Context& rctx) {
      runActivationReporting(rctx, runner, checkout);
      return base::Ok();
    });
  }
  loop_cpp::reviewLoop loop(runner, timings, checkout);
  loop.run(tasks.context());
}

// Offers stored agent responses to the service. Each one sent, refused for good or undecodable is
// removed; one that failed for a passing reason stays for a later pass.
void flush(const Runner& r, const base::Context& ctx, const loopTimings& timings) {
  if (!r.Service) return;
  std::string dir = paths::Join({r.Root, "feedback"});
  auto root = base::ConfinedRoot::Open(dir);
  if (!root) return;
  auto names = root->ReadDir(".");
  if (!names) return;
  std::size_t taken = 0;
  for (const std::string& name : *names) {
    // taken counts upload attempts, failed ones too; files removed as stale or unreadable do not
    // use up the allowance.
    if (taken == loop_cpp::kFeedbackPerPass || ctx.Done()) break;
    std::string path = paths::Join({dir, name});
    if (name.starts_with(".watch-")) {
      // A writer that died between its temporary file and the rename left
      // this; a live one renames within moments.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
        auto mtime = base::SysTimeSinceEpoch(std::chrono::seconds(st.st_mtim.tv_sec));
        // The age must exceed the limit, 5 minutes by default. A time stamp in the future gives a
        // negative age, so that file is kept.
        if (base::SaturatingSub(r.now(), mtime) > timings.staleTemporary && unlink(path.c_str()) == 0) {
          r.logf("removed a stale temporary agent response file {}", name);
        }
      }
      continue;
    }
    if (!name.ends_with(".json")) continue;
    struct stat st;
    // Stays open until the end of this round: while it is, the file's inode cannot be given to a
    // replacement, which removeIfSame depends on.
    auto fd = base::OpenRegularFile(path, &st);
    // Gone since the directory was listed, so there is nothing left to send.
    if (!fd && base::IsNotExist(fd.error())) continue;
    watch::Feedback fb;
    // The lambda folds every way a record can be bad, from opening it to its identity, into one
    // status with a single clean-up path.
    base::Status decoded = [&]() -> base::Status {
      if (!fd) return base::Fail(fd.error());
      VELMOR_ASSIGN(std::string data, base::ReadAll(fd->get(), watch::kMaxStateBytes));
      VELMOR_ASSIGN(base::JSON doc, base::Parse(data));
      VELMOR_TRY(base::Decode(doc, fb));
      if (!ferrowick::workspaceID(fb.ReviewID) || fb.ID.size() != 64) return base::Fail("invalid feedback identity");
      return base::Ok();
    }();
    if (!decoded) {
      // A record that can never be sent would hold its place for good.
      if (fd ? loop_cpp::removeIfSame(path, st) : unlink(path.c_str()) == 0) {
        r.logf("removed an unreadable agent response {} ({})", name, decoded.error().message());
      }
      continue;
    }
    ++taken;
    auto [fctx, cancel] = base::Context::WithTimeout(ctx, timings.feedbackLimit);
    base::Status sent = r.Service->ReportWorkspaceLead(fctx, r.Token, fb.ReviewID, fb.ID, fb.Status, fb.Reason, fb.Agrees);
    cancel();
    if (!sent) {
      if (loop_cpp::permanentRefusal(sent.error())) {
        if (loop_cpp::removeIfSame(path, st)) {
          r.logf("agent response for review {} refused; removed ({})", fb.ReviewID, sent.error().message());
        }
      } else {
        r.debugf("agent response upload failed; kept for retry: {}", sent.error().message());
      }
      continue;
    }
    r.debugf("agent response uploaded for review {}", fb.ReviewID);
    // A newer answer written meanwhile stays for the next pass.
    (void)loop_cpp::removeIfSame(path, st);
  }
}

// Decides whether a scan is worth its cost, before any digest is known. It accepts either exactly
// one active operation that has completed, or no active operation and a request not yet reviewed;
// two or more active operations mean that work still overlaps.
bool captureRequested(const std::string& dir, const std::string& repository, const base::Time& cutoff,
                      std::string_view lastReviewed, const base::Time& now) {
  watch::State s;
  if (!watch::Read(watch::StatePath(dir, repository), s) || s.Ambiguous) return false;
  std::size_t active = s.Active ? s.Active->size() : 0;
  std::optional<watch::Owner> candidate;
  if (active == 1) {
    const watch::Operation& op = s.Active->begin()->second;
    // An operation started 29 minutes ago still counts and one started 31 minutes ago does not, so
    // a leftover record cannot trigger scans for good.
    if (op.Attributable && !op.CompletedAt.IsZero() && op.CompletedAt >= cutoff &&
        now.Sub(op.Started) <= std::chrono::minutes(30)) {
      candidate = op.Owner;
    }
  } else if (active == 0) {
    if (!s.RequestedAt.IsZero() && s.RequestedAt >= cutoff && s.Fingerprint != lastReviewed) candidate = s.Owner;
  }
  if (!candidate || candidate->Session.empty() || candidate->Turn.empty()) return false;
  watch::Turn t;
  // The session's turn record must still name the same owner; once a later turn has replaced it,
  // the request no longer counts.
  return watch::Read(watch::TurnPath(dir, candidate->Session), t) && t.Owner == *candidate;
}

// Stricter than captureRequested, since a capture now exists: its digest must equal the recorded
// fingerprint, and no operation may be active, completed or not. A worktree edited after the
// request was recorded has another digest and is refused.
bool agentReviewRequested(const std::string& dir, const std::string& repository, std::string_view captureDigest,
                          const std::optional<base::Time>& cutoff) {
  watch::State s;
  if (!watch::Read(watch::StatePath(dir, repository), s) || s.Ambiguous) return false;
  if (s.Active && !s.Active->empty()) return false;
  if (s.Owner.Session.empty() || s.Owner.Turn.empty() || s.Fingerprint != captureDigest) return false;
  // A request stamped exactly at the cut-off passes.
  if (s.RequestedAt.IsZero() || (cutoff && s.RequestedAt < *cutoff)) return false;
  watch::Turn t;
  return watch::Read(watch::TurnPath(dir, s.Owner.Session), t) && t.Owner == s.Owner;
}


}  // namespace velmor::reviewloop
