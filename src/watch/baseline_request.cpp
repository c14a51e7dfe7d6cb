#include "watch/baseline_request.h"

#include <algorithm>

#include "sourcesnapshot/capture_json.h"
#include "watch/baseline_request_json.h"
#include "watch/config.h"
#include "watch/diff.h"
#include "watch/loop.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/review_capture.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {
namespace baseline_request_cpp {

std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

base::Time wallNow(const Runner& r) { return base::Time::FromSys(r.now()); }

}  // namespace baseline_request_cpp

std::string baselineRequestPath(std::string_view dir, std::string_view repository) {
  return RecordPath(dir, "preuploads", repository);
}

void requestBaseline(const std::string& dir, const std::string& repository, const std::string& session,
                     const std::string& turn) {
  baselineRequest b{Owner{session, turn}, base::Time::FromSys(std::chrono::system_clock::now())};
  // Without the request the review simply uploads everything itself.
  (void)Write(baselineRequestPath(dir, repository), b);
}

void prepareBaseline(const base::Context& ctx, const Runner& r, const std::string& repository,
                     const base::Time& loopStart, Owner& remembered, const loopTimings& timings) {
  baselineRequest b;
  if (!Read(baselineRequestPath(r.Root, repository), b)) return;
  if (b.Owner == remembered || b.Owner.Session.empty() || b.Owner.Turn.empty()) return;
  if (b.RequestedAt < loopStart) return;
  if (!Allowed(ctx, repository, r.Config)) return;
  if (RepositoryRemoved(ctx, r.Root, repository)) return;
  Turn t;
  if (!Read(TurnPath(r.Root, b.Owner.Session), t) || !(t.Owner == b.Owner)) return;
  // Before anything can fail: one attempt per prompt.
  remembered = b.Owner;
  auto [bctx, cancel] = base::Context::WithTimeout(ctx, timings.baselineLimit);
  sourcesnapshot::CaptureOptions opts;
  opts.Dir = repository;
  opts.Base = r.Base;
  base::Status done = [&]() -> base::Status {
    VELMOR_ASSIGN(sourcesnapshot::Baseline baseline, sourcesnapshot::CaptureBaseline(bctx, opts));
    r.logf("{}: preparing the repository baseline before edits.", baseline_request_cpp::baseName(repository));
    return r.uploadBaseline(bctx, repository, baseline.Repository, baseline.Snapshot);
  }();
  cancel();
  if (!done && !ctx.Done()) {
    r.logf("{}: baseline preparation did not finish; the edit review will retry it ({}).",
           baseline_request_cpp::baseName(repository), done.error().message());
  }
}

allChangesTaskResult allChangesTask(const std::string& dir, const std::string& repository) {
  allChangesTaskResult out;
  baselineRequest b;
  if (!Read(baselineRequestPath(dir, repository), b)) return out;
  out.Owner = b.Owner;
  if (b.Owner.Session.empty() || b.Owner.Turn.empty()) return out;
  Turn t;
  if (!Read(TurnPath(dir, b.Owner.Session), t)) return out;
  out.Turn = t;
  out.Current = t.Owner == b.Owner;
  return out;
}

base::Status queueAllChanges(const base::Context& ctx, const Runner& r, const std::string& repository,
                             const sourcesnapshot::Capture& capture) {
  if (!r.Config.AllChanges || !Allowed(ctx, repository, r.Config) || RepositoryRemoved(ctx, r.Root, repository)) {
    return base::Ok();
  }
  allChangesTaskResult task = allChangesTask(r.Root, repository);
  if (!task.Current) return base::Ok();
  VELMOR_ASSIGN(auto m, decodedSnapshot(capture));
  VELMOR_ASSIGN(std::string diff, Diff(ctx, changedSides(*m)));
  if (base::TrimSpace(diff).empty()) return base::Ok();

  bool stands = false;
  // The repository lock and the session lock are taken one after the
  // other, never together, as the hooks take them.
  VELMOR_TRY(Locked(r.Root, repository, [&]() -> base::Status {
    allChangesTaskResult again = allChangesTask(r.Root, repository);
    if (!again.Current || !(again.Owner == task.Owner)) return base::Ok();
    State s;
    if (Read(StatePath(r.Root, repository), s) && s.Owner == task.Owner && s.Fingerprint == capture.Digest &&
        !s.RequestedAt.IsZero() && !s.Ambiguous && s.Agent == "filesystem" && !base::TrimSpace(s.AgentDiff).empty()) {
      stands = true;
      return base::Ok();
    }
    VELMOR_TRY(Write(reviewCapturePath(r.Root, repository), capture));
    State next;
    next.Agent = "filesystem";
    next.HypothesesSubmitted = true;
    next.Owner = task.Owner;
    next.Fingerprint = capture.Digest;
    next.RequestedAt = baseline_request_cpp::wallNow(r);
    next.AgentDiff = diff;
    next.Prompt = task.Turn.Prompt;
    next.Active = std::map<std::string, Operation>{};
    VELMOR_TRY(Write(StatePath(r.Root, repository), next));
    stands = true;
    return base::Ok();
  }));
  if (!stands) return base::Ok();
  return Locked(r.Root, task.Owner.Session, [&]() -> base::Status {
    Turn t;
    VELMOR_TRY(Read(TurnPath(r.Root, task.Owner.Session), t));
    if (!(t.Owner == task.Owner)) return base::Ok();
    if (std::find(t.Repositories.begin(), t.Repositories.end(), repository) != t.Repositories.end()) {
      return base::Ok();
    }
    t.Repositories.push_back(repository);
    return Write(TurnPath(r.Root, task.Owner.Session), t);
  });
}

}  // namespace velmor::watch
