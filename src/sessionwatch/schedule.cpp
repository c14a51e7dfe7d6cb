/*
 * Turns due repositories into review jobs and carries each one to a completion. schedule picks the
 * repositories, settles approval and snapshot, and spawns a task per job; the task's run takes a
 * slot, performs the review and sends back a Completion carrying the job's version. With
 * RequireHypotheses set, a job without a frozen snapshot captures for itself and has no time
 * limit; otherwise the snapshot is ready beforehand and a deadline applies. Jobs work on copies of
 * the loop's state, and the threads meet mainly in the slot count under mu_, the atomic running
 * count and the hand-offs.
 */
#include "sessionwatch/schedule.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sessionwatch/context_wait.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/review.h"
#include "sessionwatch/service.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sessionwatch {
namespace schedule_cpp {

Result unavailable(const std::string& root, std::string text) {
  return Result{.Repository = root, .Status = std::string(kStatusUnavailable), .Error = std::move(text)};
}

Result unchanged(const std::string& root) { return Result{.Repository = root, .Status = std::string(kStatusUnchanged)}; }

// What a job's failed capture or scope makes of its result.
Result captureOutcome(const std::string& root, const base::Error& err) {
  if (err.Is(sourcesnapshot::ErrNoChanges())) return unchanged(root);
  return unavailable(root, err.message());
}

}  // namespace schedule_cpp

// One scheduled review: what the job task is given.
struct ReviewJobs::job {
  std::string root;
  int64_t version = 0;
  std::optional<ReviewSnapshot> snapshot;
  // May be null: capture then starts from no given base, and editScope is handed an empty
  // baseline.
  std::shared_ptr<const EditBaseline> baseline;
  // The watcher's configuration and service, copied on the loop's thread.
  Config cfg;
  WatcherClients clients;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  // When the job's limit runs out on the loop's clock (none: no limit),
  // and the registration that ends the job's context then on a clock that
  // a test moves.
  std::optional<LoopClock::TimePoint> deadline;
  std::shared_ptr<void> clockWatch;
};

// Sorts the baseline into files to compare with and paths to leave aside. Exclusion is tested
// first, so a file both excluded and deleted still lands in excluded; one merely deleted appears
// nowhere.
BaselineBase baselineBase(const EditBaseline& baseline) {
  BaselineBase out;
  out.manifest.Version = 1;
  out.manifest.Scope = "worktree";
  for (const auto& [path, f] : baseline) {
    if (!f.Excluded.empty()) {
      out.excluded.emplace(path, f.Excluded);
      continue;
    }
    if (f.Deleted) continue;
    std::string hash = sourcesnapshot::Digest(f.Body);
    // Blobs are keyed by digest: two paths with the same body give two Target entries but one
    // blob. The entry copies hash before the next line moves it.
    out.manifest.Target.push_back({path, hash, f.Mode});
    out.manifest.Blobs.emplace(std::move(hash), f.Body);
  }
  return out;
}

base::Result<ReviewSnapshot> capture(const base::Context& parent, const base::Environment& env, const std::string& root,
                                     const EditBaseline* baseline) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kCaptureLimit);
  // Lives until CaptureWorktree returns, since the call gets pointers into it. A null baseline
  // leaves both pointers null, while an empty one still passes an empty manifest as the base.
  std::optional<BaselineBase> base;
  if (baseline) base = baselineBase(*baseline);
  sourcesnapshot::Capture out;
  base::Status st = sourcesnapshot::CaptureWorktree(ctx,
                                                    {.Workspace = true,
                                                     .Dir = root,
                                                     .Initial = base ? &base->manifest : nullptr,
                                                     .InitialSkipped = base ? &base->excluded : nullptr,
                                                     .Output = sourcesnapshot::CaptureOutput::kManifest,
                                                     .Env = env},
                                                    out);
  cancel();
  if (!st) return base::Fail(st.error());
  return decodeSnapshot(std::move(out));
}

HypothesisRequest assessmentRequest(const Config& job, const std::string& repository, const std::string& diff,
                                    int64_t revision) {
  HypothesisRequest req;
  req.RequestID = assessmentRequestID(job.ID, repository, revision, diff);
  req.ReviewID = reviewIdentity(repository, revision, job);
  req.Revision = revision;
  req.DiffHash = Key(diff);
  req.Repository = repository;
  // A diff of 2097152 bytes is cut to 1048576 and marked Partial; one of exactly 1048576 bytes
  // passes whole and is not. The id and DiffHash above cover the whole diff, so diffs that differ
  // only past the cut stay distinct.
  req.Diff = diff.substr(0, kRequestDiffBytes);
  req.Partial = diff.size() > req.Diff.size();
  return req;
}

// w is kept by reference and must outlive this object; its clients, approval test and token are
// read here and so must be set beforehand. tasks_ is the last member, so it is destroyed first.
ReviewJobs::ReviewJobs(const base::Context& loopCtx, Worker& w, std::shared_ptr<LoopClock> clock,
                       std::function<void()> wake)
    : loopCtx_(loopCtx),
      w_(w),
      clock_(std::move(clock)),
      completed_(kCompletionRoom, wake),
      hypothesisReady_(0, wake),
      preparations_(std::make_unique<Preparations>(w.clients.service, w.clients.preparation, w.allowed, w.cfg.Token)),
      tasks_(std::make_unique<base::TaskGroup>(loopCtx)) {}

ReviewJobs::~ReviewJobs() {
  // Jobs use the slots, hand-offs and counters of this object, so they must be joined before it
  // goes; without the cancel, Wait would last until each ended by itself.
  tasks_->Cancel();
  Wait();
}

void ReviewJobs::Wait() { (void)tasks_->Wait(); }

int ReviewJobs::InSlots() {
  std::lock_guard lk(mu_);
  return slotsTaken_;
}

base::Status ReviewJobs::takeSlot(const base::Context& ctx, std::optional<LoopClock::TimePoint> deadline) {
  // Checked here too: a test's clock may pass the limit a moment before
  // the registration that cancels the job runs, while slots come free.
  auto expired = [&] { return deadline && clock_->Now() >= *deadline; };
  // Without this a job cancelled while waiting would sleep on until some other job freed its slot.
  auto wake = NotifyOnCancel(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  VELMOR_TRY(WaitUntil(ctx, cv_, lk, [&] { return expired() || slotsTaken_ < kReviewSlots; }));
  // Tested again before the count rises, as the wait also ends on expiry. Success obliges the
  // caller to one releaseSlot; a failure holds nothing.
  if (expired()) return base::Fail(base::ErrDeadlineExceeded());
  if (ctx.Done()) return base::Fail(ctx.Err());
  ++slotsTaken_;
  return base::Ok();
}

void ReviewJobs::releaseSlot() {
  std::lock_guard lk(mu_);
  --slotsTaken_;
  // All are woken, since a single notice could reach a waiter whose own limit has passed and which
  // leaves the slot untaken.
  cv_.notify_all();
}

void ReviewJobs::schedule(const base::Context& ctx) {
  using namespace schedule_cpp;
  const Config& cfg = w_.cfg;
  for (auto& [root, repo] : w_.repos) {
    // A repository that falls due while its job runs keeps pending set, and a later call takes it
    // up once running is cleared.
    if (!repo.pending || repo.running) continue;
    // Cleared before the checks below, so a refused or failed repository is not tried again until
    // something marks it due anew.
    repo.pending = false;
    if (!w_.allowed || !w_.allowed(ctx, root)) {
      repo.result = unavailable(root, "upload approval was revoked");
      continue;
    }
    std::optional<ReviewSnapshot> snapshot;
    if (repo.frozen) {
      snapshot = std::move(repo.frozen);
      // Moving from an optional leaves it engaged; without the reset the next pass would take the
      // emptied snapshot for a frozen one.
      repo.frozen.reset();
    } else if (!cfg.RequireHypotheses) {
      auto captured = capture(ctx, cfg.Env, root, nullptr);
      if (!captured) {
        if (!captured.error().Is(sourcesnapshot::ErrNoChanges())) repo.result = unavailable(root, captured.error().message());
        continue;
      }
      snapshot = std::move(*captured);
    }
    ++repo.version;
    repo.running = true;

    job j{.root = root,
          .version = repo.version,
          .snapshot = std::move(snapshot),
          .baseline = repo.baseline,
          .cfg = cfg,
          .clients = w_.clients};
    // A child of the tasks' context, itself the loop's child: whichever
    // ends first ends the job.
    std::tie(j.ctx, j.cancel) = base::Context::WithCancel(tasks_->context());
    if (!cfg.RequireHypotheses) {
      // Counted from now: the wait for a slot is part of it.
      LoopClock::TimePoint deadline = clock_->Now() + kJobLimit;
      j.deadline = deadline;
      // A clock that maps the deadline to real time gives the job a context with that deadline;
      // otherwise the registration below is what ends the context on time. The new cancel function
      // must still end the outer context, hence the copy of the old one.
      if (auto real = clock_->BlockUntil(deadline)) {
        auto [limited, cancelLimited] = base::Context::WithDeadline(j.ctx, *real);
        auto outer = j.cancel;
        j.ctx = limited;
        j.cancel = [outer, cancelLimited] {
          cancelLimited();
          outer();
        };
      }
      j.clockWatch = clock_->OnMove([clock = clock_, deadline, cancel = j.cancel] {
        if (clock->Now() >= deadline) cancel();
      });
    }
    repo.cancel = j.cancel;
    // Counted before the spawn: a quick job could otherwise lower the count first and take it from
    // 0 to -1.
    running_.fetch_add(1, std::memory_order_acq_rel);
    auto shared = std::make_shared<job>(std::move(j));
    base::Status spawned = tasks_->Spawn(std::function<void()>([this, shared] { run(std::move(*shared)); }));
    if (!spawned) {
      // No run will lower the count or send a completion for this job, so its state is undone
      // here; the raised version stays.
      running_.fetch_sub(1, std::memory_order_acq_rel);
      shared->cancel();
      repo.running = false;
      repo.cancel = nullptr;
      repo.result = unavailable(root, fmt::format("start review: {}", spawned.error().message()));
    }
  }
}

void ReviewJobs::run(job j) {
  using namespace schedule_cpp;
  // Declared before the slot's guard and so destroyed after it: when the running count drops, the
  // slot is already free and any completion has been offered to the loop.
  struct ended {
    ReviewJobs* jobs;
    job& j;
    ~ended() {
      j.cancel();
      j.clockWatch.reset();
      jobs->running_.fetch_sub(1, std::memory_order_acq_rel);
    }
  } end{this, j};

  Completion done{.path = j.root, .version = j.version};
  if (!takeSlot(j.ctx, j.deadline)) {
    // A job whose own limit ran out still answers for its repository,
    // which would otherwise stay running for good; one whose watcher ended
    // or whose repository was dropped hands back nothing.
    if (j.deadline && clock_->Now() >= *j.deadline && !loopCtx_.Done()) {
      done.result = unavailable(j.root, fmt::format("review timed out after {} seconds while waiting for a review slot",
                                                    kJobLimit.count()));
      (void)completed_.Send(loopCtx_, std::move(done));
    }
    return;
  }
  struct slotRelease {
    ReviewJobs* jobs;
    ~slotRelease() { jobs->releaseSlot(); }
  } release{this};

  auto started = ReviewLifecycle::Clock::now();
  Config& cfg = j.cfg;
  if (cfg.JobStarted) cfg.JobStarted(j.root, j.version);
  done.result = [&]() -> Result {
    if (!j.snapshot) {
      // Only the per-turn mode leaves the capture to the job.
      auto captured = capture(j.ctx, cfg.Env, j.root, j.baseline.get());
      if (!captured) return captureOutcome(j.root, captured.error());
      j.snapshot = std::move(*captured);
    }
    cfg.editBaseline = j.baseline;
    const ReviewSnapshot& snapshot = *j.snapshot;
    if (cfg.RequireHypotheses) {
      static const EditBaseline kNoBaseline;
      auto scope = editScope(j.ctx, j.baseline ? *j.baseline : kNoBaseline, snapshot.capture->Skipped,
                             *snapshot.manifest);
      if (!scope) return unavailable(j.root, scope.error().message());
      // A turn with nothing in scope ends here, before a lifecycle exists: no event is reported
      // and no preparation starts.
      if (base::TrimSpace(*scope).empty()) return unchanged(j.root);
    }
    cfg.lifecycle = ReviewLifecycle::New(j.clients.lifecycle, j.root, j.version, started, cfg, *snapshot.capture);
    reportEvent(cfg.lifecycle, "capture", "completed");
    if (cfg.RequireHypotheses) preparations_->Start(j.root, cfg.lifecycle, snapshot);
    // Created before the copy into hook, so both configurations point at one response: what
    // requestAssessment writes through hook is visible to review through cfg.
    cfg.assessment = std::make_shared<HypothesisResponse>();
    Config hook = cfg;
    cfg.hypotheses = [this, hook, triage = j.clients.triage, snapshot](const base::Context& ctx,
                                                                       const std::string& repository,
                                                                       const std::string& diff, int64_t revision) {
      return requestAssessment(ctx, triage.get(), hook, snapshot, repository, diff, revision,
                               [this](const base::Context& c, std::shared_ptr<HypothesisWait> wait) {
                                 return hypothesisReady_.Send(c, std::move(wait));
                               });
    };
    Result r = review(j.ctx, *j.clients.service, j.root, j.version, cfg, snapshot);
    if (r.AssessmentExpired) done.capture = snapshot;
    return r;
  }();
  (void)completed_.Send(loopCtx_, std::move(done));
}

base::Result<std::vector<ferrowick::WorkspaceHypothesis>> requestAssessment(
    const base::Context& ctx, TriageClient* triage, const Config& cfg, const ReviewSnapshot& snapshot,
    const std::string& repository, const std::string& diff, int64_t revision, const AssessmentHandOff& handOff,
    std::chrono::nanoseconds answerTime) {
  std::vector<ferrowick::WorkspaceReviewArea> areas;
  if (triage != nullptr) {
    reportEvent(cfg.lifecycle, "risk_selection", "running");
    // Selection gets the whole diff, unlike the request, which may be cut. Its failure ends the
    // hook before the agent is asked.
    auto selected = triage->TriageWorkspace(ctx, cfg.Token, reviewIdentity(repository, revision, cfg), diff);
    if (!selected) {
      reportFailure(cfg.lifecycle, "risk_selection", selected.error());
      return base::Fail(selected.error());
    }
    reportEvent(cfg.lifecycle, "risk_selection", "completed");
    areas = std::move(*selected);
  }
  HypothesisRequest req = assessmentRequest(cfg, repository, diff, revision);
  req.Areas = std::move(areas);
  req.SnapshotID = snapshot.capture->TargetTreeHash;
  // Recorded before the hand-off, so the id remains known if the wait fails; an answer later
  // replaces the whole record.
  if (cfg.assessment) cfg.assessment->RequestID = req.RequestID;
  auto wait = std::make_shared<HypothesisWait>(std::move(req));
  if (!handOff(ctx, wait)) return base::Fail(ctx.Err());
  VELMOR_ASSIGN(HypothesisResponse answer, wait->Wait(ctx, answerTime));
  if (cfg.assessment) *cfg.assessment = answer;
  if (answer.Status == "denied") return base::Fail("Claude Code blocked the Quick review assessment submission");
  if (answer.Status != "assessed") return base::Failf("agent assessment {}: {}", answer.Status, answer.Reason);
  return answer.Hypotheses.value_or(std::vector<ferrowick::WorkspaceHypothesis>{});
}

}  // namespace velmor::sessionwatch
