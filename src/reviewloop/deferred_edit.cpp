// Completed edits the hook could not capture because files were still
// changing: the loop's next settled capture turns such an edit into the
// review request the hook could not record, dated to its completion.
#include <unistd.h>

#include <chrono>

#include "reviewloop/loop.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture_json.h"
#include "sourcesnapshot/manifest.h"
#include "watch/feed_json.h"
#include "watch/hook_diagnostics.h"
#include "watch/records_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace deferred_edit {
namespace {

// An edit is resumed only this long after its tool call started.
constexpr std::chrono::minutes kResumeWindow{30};
// Diff generation is tried this often, one loop pass each.
constexpr int64_t kDiffAttempts = 3;

// The capture to store as the review capture, with its encoded bytes.
base::Status writeReviewCapture(const base::Context& ctx, const std::string& path,
                                const sourcesnapshot::Capture& capture) {
  if (!capture.Bytes.empty() || !capture.Snapshot) return watch::Write(path, capture);
  sourcesnapshot::Capture withBytes = capture;
  VELMOR_ASSIGN(withBytes.Bytes, sourcesnapshot::EncodeReading(ctx, *capture.Snapshot));
  return watch::Write(path, withBytes);
}

}  // namespace
}  // namespace deferred_edit

base::Result<bool> resumeCompletedEdit(const base::Context& ctx, const Runner& r, const std::string& repository,
                                       const sourcesnapshot::Capture& capture) {
  using namespace deferred_edit;
  bool resumed = false;
  std::optional<base::Error> recovery;
  base::Status locked = watch::Locked(r.Root, repository, [&]() -> base::Status {
    const std::string statePath = watch::StatePath(r.Root, repository);
    watch::State s;
    if (!watch::Read(statePath, s) || s.Ambiguous) return base::Ok();
    if (!s.Active || s.Active->size() != 1) return base::Ok();
    const std::string toolID = s.Active->begin()->first;
    watch::Operation op = s.Active->begin()->second;
    const base::Time now = base::Time::FromSys(r.now());
    if (!op.Attributable || op.CompletedAt.IsZero() || op.CompletedAt < r.StartedAt ||
        now.Sub(op.Started) > kResumeWindow) {
      return base::Ok();
    }
    watch::Turn t;
    if (!watch::Read(watch::TurnPath(r.Root, op.Owner.Session), t) || t.Owner != op.Owner) return base::Ok();
    if (!s.Owner.Session.empty() && s.Owner.Session != op.Owner.Session) return base::Ok();
    s.Active->erase(toolID);
    const std::string snapshot =
        operationSnapshotPath(r.Root, repository, op.Owner.Session, op.Owner.Turn, toolID);

    bool needsReview = capture.Digest != op.Before && !(s.RequestedAt > op.CompletedAt);
    if (needsReview) {
      auto diff = capturedAgentDiff(ctx, r.Env, r.Root, repository, toolID, s, op.Owner, op.Before, capture);
      if (!diff && ctx.Done()) return base::Ok();
      if (!diff) {
        ++op.CaptureAttempts;
        if (diff.error().Is(ErrEditDiffFailed()) && op.CaptureAttempts < kDiffAttempts) {
          (*s.Active)[toolID] = op;
          return watch::Write(statePath, s);
        }
        // Given up: the agent learns it from the feed, debugging from the
        // diagnostic.
        s.Owner = op.Owner;
        s.Fingerprint = capture.Digest;
        s.RequestedAt = base::Time{};
        s.AgentDiff.clear();
        watch::Feed f;
        f.AssessmentStatus = std::string(watch::kFeedUnavailable);
        f.FailureCode = "capture_edit_scope";
        f.Owner = op.Owner;
        f.Fingerprint = capture.Digest;
        f.Updated = now;
        VELMOR_TRY(watch::Write(watch::FeedPath(r.Root, repository), f));
        VELMOR_TRY(watch::Write(statePath, s));
        ::unlink(snapshot.c_str());
        recovery = diff.error();
        watch::hookDiagnostic d;
        d.At = now;
        d.Event = "CaptureRecovery";
        d.ToolID = toolID;
        d.HasToolID = true;
        d.Repository = repository;
        d.Status = diff.error().message();
        d.Owner = op.Owner;
        watch::recordHookDiagnostic(r.Root, op.Owner.Session, d);
        return base::Ok();
      }
      if (diff->empty()) {
        VELMOR_TRY(watch::Write(statePath, s));
        ::unlink(snapshot.c_str());
        return base::Ok();
      }
      VELMOR_TRY(writeReviewCapture(ctx, reviewCapturePath(r.Root, repository), capture));
      s.Owner = op.Owner;
      s.Fingerprint = capture.Digest;
      // Dated to the completion: the edit happened then, not now.
      s.RequestedAt = op.CompletedAt;
      s.InlineWaited = false;
      s.Prompt = t.Prompt;
      s.Agent = t.Agent;
      s.QuestionRequest.clear();
      s.HypothesesSubmitted = false;
      s.Hypotheses.reset();
      s.AgentDiff = std::move(*diff);
      resumed = true;
    }
    if (base::Status w = watch::Write(statePath, s); !w) {
      resumed = false;
      return w;
    }
    ::unlink(snapshot.c_str());
    return base::Ok();
  });
  if (!recovery && locked) return resumed;
  if (!recovery) return base::Fail(locked.error());
  if (locked) return base::Fail(*recovery);
  return base::Fail(base::Error::Wrapf({*recovery, locked.error()},
                                       recovery->message() + "\n" + locked.error().message()));
}

}  // namespace velmor::reviewloop
