/*
 * Answers requests found in state files under r.Root: one path captures and uploads a repository
 * baseline ahead of edits, the other records a capture as a review request for the turn that
 * asked. Both check that the configuration allows the repository and that it has not been removed
 * before they capture or diff anything. The baseline path reports failure only through the log.
 * The queueing path computes its diff without a lock, then writes capture, state and turn under
 * two locks taken in sequence, and returns failures to its caller.
 */
#include "reviewloop/baseline.h"

#include <algorithm>

#include "reviewloop/loop.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture_json.h"
#include "watch/baseline_request.h"
#include "watch/baseline_request_json.h"
#include "watch/config.h"
#include "sourcesnapshot/diff.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace baseline_cpp {

std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

base::Time wallNow(const Runner& r) { return base::Time::FromSys(r.now()); }

}  // namespace baseline_cpp

void prepareBaseline(const base::Context& ctx, const Runner& r, const std::string& repository,
                     const base::Time& loopStart, watch::Owner& remembered, const loopTimings& timings) {
  watch::baselineRequest b;
  if (!watch::Read(watch::baselineRequestPath(r.Root, repository), b)) return;
  if (b.Owner == remembered || b.Owner.Session.empty() || b.Owner.Turn.empty()) return;
  // A request dated before this loop run is ignored; one dated exactly at loopStart still counts.
  if (b.RequestedAt < loopStart) return;
  if (!watch::Allowed(ctx, r.Env, repository, r.Config)) return;
  if (watch::RepositoryRemoved(ctx, r.Env, r.Root, repository)) return;
  watch::Turn t;
  // The session must still be in the turn that asked: once it moves from t1 to t2, a request left
  // by t1 is dropped.
  if (!watch::Read(watch::TurnPath(r.Root, b.Owner.Session), t) || !(t.Owner == b.Owner)) return;
  // Before anything can fail: one attempt per prompt.
  remembered = b.Owner;
  // One limit covers capture and upload together, since both run on bctx.
  auto [bctx, cancel] = base::Context::WithTimeout(ctx, timings.baselineLimit);
  sourcesnapshot::CaptureOptions opts;
  opts.Env = r.Env;
  opts.Dir = repository;
  opts.Base = r.Base;
  // The lambda gives the macro something to return from, so a failed capture lands in done and
  // cancel() still runs.
  base::Status done = [&]() -> base::Status {
    VELMOR_ASSIGN(sourcesnapshot::Baseline baseline, sourcesnapshot::CaptureBaseline(bctx, opts));
    r.logf("{}: preparing the repository baseline before edits.", baseline_cpp::baseName(repository));
    return r.uploadBaseline(bctx, repository, baseline.Repository, baseline.Snapshot);
  }();
  cancel();
  // Running out of baselineLimit is logged, because only bctx has ended then; a loop that is
  // itself stopping stays quiet.
  if (!done && !ctx.Done()) {
    r.logf("{}: baseline preparation did not finish; the edit review will retry it ({}).",
           baseline_cpp::baseName(repository), done.error().message());
  }
}

base::Status queueAllChanges(const base::Context& ctx, const Runner& r, const std::string& repository,
                             const sourcesnapshot::Capture& capture) {
  if (!r.Config.AllChanges || !watch::Allowed(ctx, r.Env, repository, r.Config) || watch::RepositoryRemoved(ctx, r.Env, r.Root, repository)) {
    return base::Ok();
  }
  watch::allChangesTaskResult task = watch::allChangesTask(r.Root, repository);
  if (!task.Current) return base::Ok();
  VELMOR_ASSIGN(auto m, decodedSnapshot(capture));
  VELMOR_ASSIGN(std::string diff, sourcesnapshot::Diff(ctx, r.Env, changedSides(*m)));
  if (base::TrimSpace(diff).empty()) return base::Ok();

  bool stands = false;
  // The repository lock and the session lock are taken one after the
  // other, never together, as the hooks take them.
  VELMOR_TRY(watch::Locked(r.Root, repository, [&]() -> base::Status {
    // The diff was computed without the lock, so the turn may have changed meanwhile; a different
    // owner means nothing is written.
    watch::allChangesTaskResult again = watch::allChangesTask(r.Root, repository);
    if (!again.Current || !(again.Owner == task.Owner)) return base::Ok();
    watch::State s;
    // An identical request is left as it is, so queueing the same capture twice keeps the first
    // RequestedAt.
    if (watch::Read(watch::StatePath(r.Root, repository), s) && s.Owner == task.Owner && s.Fingerprint == capture.Digest &&
        !s.RequestedAt.IsZero() && !s.Ambiguous && s.Agent == "filesystem" && !base::TrimSpace(s.AgentDiff).empty()) {
      stands = true;
      return base::Ok();
    }
    if (capture.Bytes.empty() && capture.Snapshot) {
      // A capture kept as its manifest is stored encoded, as every record is.
      sourcesnapshot::Capture record = capture;
      VELMOR_ASSIGN(record.Bytes, sourcesnapshot::EncodeReading(ctx, *capture.Snapshot));
      VELMOR_TRY(watch::Write(reviewCapturePath(r.Root, repository), record));
    } else {
      VELMOR_TRY(watch::Write(reviewCapturePath(r.Root, repository), capture));
    }
    // Written after the capture, so a failed capture write leaves the old state in place. It
    // starts from an empty State, carrying nothing over from s.
    watch::State next;
    next.Agent = "filesystem";
    next.HypothesesSubmitted = true;
    next.Owner = task.Owner;
    next.Fingerprint = capture.Digest;
    next.RequestedAt = baseline_cpp::wallNow(r);
    next.AgentDiff = diff;
    next.Prompt = task.Turn.Prompt;
    next.Active = std::map<std::string, watch::Operation>{};
    VELMOR_TRY(watch::Write(watch::StatePath(r.Root, repository), next));
    stands = true;
    return base::Ok();
  }));
  if (!stands) return base::Ok();
  // If this step fails, the request above stays recorded. The next call with the same capture
  // finds it standing and comes back here to list the repository.
  return watch::Locked(r.Root, task.Owner.Session, [&]() -> base::Status {
    watch::Turn t;
    VELMOR_TRY(watch::Read(watch::TurnPath(r.Root, task.Owner.Session), t));
    // The turn can also change between the two locks.
    if (!(t.Owner == task.Owner)) return base::Ok();
    if (std::find(t.Repositories.begin(), t.Repositories.end(), repository) != t.Repositories.end()) {
      return base::Ok();
    }
    t.Repositories.push_back(repository);
    return watch::Write(watch::TurnPath(r.Root, task.Owner.Session), t);
  });
}

}  // namespace velmor::reviewloop
