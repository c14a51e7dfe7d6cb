// Tool calls in an approved repository: the preparation of a PreToolUse,
// the capture before and after the call, and the update of the
// repository's capture state that decides who owns an edit and asks the
// background watcher for its review.
#include <unistd.h>

#include <chrono>

#include "hooks/hook_event.h"
#include "hooks/upgrade_notice.h"
#include "reviewloop/messages.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture_json.h"
#include "sourcesnapshot/manifest.h"
#include "watch/activation_queue.h"
#include "watch/agent_activation.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/task_handoff.h"
#include "watch/turn_json.h"
#include "watch/turn_records.h"

namespace velmor::hooks {
namespace tool_call {
namespace {

// How long an operation may stay in flight (one started exactly this
// long ago is kept).
constexpr std::chrono::minutes kOperationExpiry{30};

// Stores whatever status the event ended with, failures such as "missing tool use ID" included, so
// it has to run after captureToolCall has set it.
base::Status writeCodexReceipt(hookEvent& ev) {
  return watch::recordCodexHook(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, ev.diag.Status, ev.now());
}

void queueActivated(hookEvent& ev) {
  watch::QueueLifecycle(ev.ctx, ev.env(), ev.dir, ev.repository, ev.agent, watch::kStageActivated, "",
                        ev.opts.config, ev.now());
}

// A PostToolUse whose capture failed (files still changing, most often):
// the completed call stays for the loop to review once files settle. The
// caller holds the repository's lock.
void deferCompletedEdit(hookEvent& ev) {
  const std::string path = watch::StatePath(ev.dir, ev.repository);
  watch::State s;
  if (!watch::Read(path, s) || !s.Active) return;
  // A call with no recorded start, or one started by another owner under the same id, is left as
  // it is.
  auto it = s.Active->find(ev.in.ToolID);
  if (it == s.Active->end() || it->second.Owner != ev.owner) return;
  // Only a call recorded as able to edit is kept, now marked complete. A read-only one has nothing
  // to attribute and is dropped.
  if (it->second.Attributable) {
    it->second.CompletedAt = ev.now();
  } else {
    s.Active->erase(it);
  }
  (void)watch::Write(path, s);
}

// The capture of one event with its encoded bytes made on first need.
struct eventCapture {
  const base::Context& ctx;
  sourcesnapshot::Capture capture;
  // captureToolCall may set this back to the digest the operation started from, so it can differ
  // from capture.Digest.
  std::string before;  // its digest, or "clean"
  bool clean() const { return before == watch::kCleanDigest; }
  base::Result<std::string> bytes() {
    // Bytes already there are reused. With no snapshot either, the empty bytes come back as a
    // success, not as an error.
    if (!capture.Bytes.empty() || !capture.Snapshot) return capture.Bytes;
    VELMOR_ASSIGN(capture.Bytes, sourcesnapshot::EncodeReading(ctx, *capture.Snapshot));
    return capture.Bytes;
  }
  std::string baseRef() {
    if (capture.Snapshot) return capture.Snapshot->BaseRef;
    auto m = sourcesnapshot::DecodeWorkspace(capture.Bytes);
    return m ? m->BaseRef : std::string();
  }
  // Encodes first, so that the stored record has its Bytes filled; if encoding fails, nothing is
  // written.
  base::Status writeReviewCapture(const std::string& path) {
    VELMOR_TRY(bytes());
    return watch::Write(path, capture);
  }
};

// What one state update tells captureToolCall. ambiguous and conflict are copied from the state
// once the lock is released; keepSnapshot stops the caller from deleting the operation's snapshot.
struct updateResult {
  base::Status status = base::Ok();
  bool ambiguous = false;
  std::optional<watch::AttributionConflict> conflict;
  bool keepSnapshot = false;
  bool noNewChange = false;
};

// A later conflict replaces an earlier one. The mark then blocks review requests in postToolUpdate
// until preToolUpdate starts the state over or hands it to a new owner.
void setConflict(watch::State& s, std::string_view reason, std::string_view toolID, std::string_view otherID,
                 const watch::Owner& other) {
  s.Ambiguous = true;
  s.Conflict = watch::AttributionConflict{std::string(reason), std::string(toolID), std::string(otherID), other};
}

// Records the call in Active before the tool runs, with the digest that postToolUpdate later
// compares against. The snapshots are saved first and the state last, so an operation that starts
// from changed files is not recorded without its starting content.
updateResult preToolUpdate(hookEvent& ev, eventCapture& cap, watch::State& s, bool writing, bool mutating) {
  updateResult r;
  const std::string& toolID = ev.in.ToolID;
  const std::string statePath = watch::StatePath(ev.dir, ev.repository);
  // A repeated PreToolUse keeps the first record: a new capture could already contain part of the
  // edit and would move the starting point.
  if (auto it = s.Active->find(toolID); it != s.Active->end() && it->second.Owner == ev.owner) return r;
  // With no write in flight, content that differs from the fingerprint was not recorded by a tool
  // call, so the state starts over from it: fingerprint A and files now at B give an empty state
  // at B. During a write the difference may be that write's unfinished work, so the state is kept.
  if (!writing && s.Fingerprint != cap.before) {
    s = watch::State{};
    s.Active.emplace();
    s.Fingerprint = cap.before;
  }
  // A new owner about to write, with no other write in flight, takes the repository over. The
  // previous owner's request and conflict go, and the empty DiffBase makes the baseline below be
  // taken afresh.
  if (!writing && mutating && !(s.Owner == ev.owner)) {
    s.Owner = {};
    s.RequestedAt = {};
    s.Ambiguous = false;
    s.Conflict.reset();
    s.DiffOwner = {};
    s.DiffBase.clear();
  }
  if (mutating) {
    // Two owners writing at once leave content that cannot be divided between them. Overlapping
    // calls of the same owner are no conflict.
    for (const auto& [id, op] : *s.Active) {
      if (op.Attributable && !(op.Owner == ev.owner)) {
        setConflict(s, watch::kConflictOverlappingWrites, toolID, id, op.Owner);
      }
    }
    // The first mutating call of an owner saves the turn's baseline; later ones find DiffOwner and
    // DiffBase set and keep it. A clean checkout needs no snapshot, as its digest alone describes
    // it.
    if (!(s.DiffOwner == ev.owner) || s.DiffBase.empty()) {
      if (!cap.clean()) {
        auto data = cap.bytes();
        if (!data) return {.status = base::Fail(data.error())};
        r.status = reviewloop::saveOperationSnapshot(
            reviewloop::reviewBaselinePath(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn), *data);
        if (!r.status) return r;
      }
      s.DiffOwner = ev.owner;
      s.DiffBase = cap.before;
    }
    // Besides the turn's baseline, each mutating call keeps its own starting content, so that its
    // edit can be told from earlier ones in the turn.
    if (!cap.clean()) {
      auto data = cap.bytes();
      if (!data) return {.status = base::Fail(data.error())};
      r.status = reviewloop::saveOperationSnapshot(
          reviewloop::operationSnapshotPath(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, toolID), *data);
      if (!r.status) return r;
    }
  }
  // The files still hold exactly the content recorded for this owner, so a missing review capture
  // can be made again here. Once the tool has run, that content may be gone.
  if (s.Owner == ev.owner && !s.Ambiguous && !cap.capture.Digest.empty() && s.Fingerprint == cap.capture.Digest) {
    const std::string reviewPath = reviewloop::reviewCapturePath(ev.dir, ev.repository);
    if (::access(reviewPath.c_str(), F_OK) != 0) {
      r.status = cap.writeReviewCapture(reviewPath);
      if (!r.status) return r;
    }
  }
  watch::Operation op;
  op.BaseRef = cap.baseRef();
  op.TargetTreeHash = cap.capture.TargetTreeHash;
  op.Owner = ev.owner;
  // A clean checkout is stored under the clean digest rather than an empty one, so a capture that
  // is clean afterwards compares equal.
  op.Before = cap.before;
  op.Started = ev.now();
  op.Attributable = mutating;
  (*s.Active)[toolID] = op;
  r.status = watch::Write(statePath, s);
  return r;
}

// Takes the call out of Active and decides whether its change belongs to the owner. Only an
// unambiguous, non-blank diff gets to the end, where RequestedAt is set; the other paths leave the
// existing request alone.
updateResult postToolUpdate(hookEvent& ev, eventCapture& cap, watch::State& s, bool writing) {
  updateResult r;
  const std::string& toolID = ev.in.ToolID;
  const std::string statePath = watch::StatePath(ev.dir, ev.repository);
  auto it = s.Active->find(toolID);
  if (it == s.Active->end() || !(it->second.Owner == ev.owner)) return r;
  // A copy, because the entry is erased next and the out-of-time path below puts it back.
  watch::Operation op = it->second;
  s.Active->erase(it);
  if (cap.before == op.Before) {
    r.noNewChange = true;
    r.status = watch::Write(statePath, s);
    return r;
  }
  if (!op.Attributable) {
    // A read-only call saw the content change. That is explained if a write is still in flight, or
    // if a finished one already moved the fingerprint: started at A, fingerprint and files now at
    // B. With the files at C and no write in flight, nobody accounts for the change.
    if (s.Fingerprint != cap.before && !writing) {
      setConflict(s, watch::kConflictUnattributedContentChange, toolID, "", {});
    }
    r.status = watch::Write(statePath, s);
    return r;
  }
  // Only the session is compared, so a later turn of the same session may follow an earlier one
  // without a conflict.
  if (!s.Owner.Session.empty() && s.Owner.Session != ev.owner.Session) {
    setConflict(s, watch::kConflictChangedOwner, toolID, "", s.Owner);
  }
  if (s.Ambiguous) {
    r.status = watch::Write(statePath, s);
    return r;
  }
  auto diff = reviewloop::capturedAgentDiff(ev.ctx, ev.env(), ev.dir, ev.repository, toolID, s, ev.owner, op.Before,
                                            cap.capture);
  // Tested before the diff's own error, so that a diff cut short by the deadline is not handled as
  // a failed one, which would drop the operation.
  if (!ev.ctx.Err().empty()) {
    // Out of time: the watcher completes the edit from its snapshot.
    op.CompletedAt = ev.now();
    (*s.Active)[toolID] = op;
    r.keepSnapshot = true;
    r.status = watch::Write(statePath, s);
    return r;
  }
  if (!diff) {
    // The state is written even though the diff failed, so that the finished call does not stay in
    // Active.
    base::Status w = watch::Write(statePath, s);
    if (!w) {
      return {.status = base::Fail(base::Error::Wrapf({diff.error(), w.error()},
                                                      diff.error().message() + "\n" + w.error().message()))};
    }
    return {.status = base::Fail(diff.error())};
  }
  if (base::TrimSpace(*diff).empty()) {
    r.noNewChange = true;
    r.status = watch::Write(statePath, s);
    return r;
  }
  // The capture goes to disk before the state that requests its review; the other way round, a
  // failed write could leave a request without its content.
  r.status = cap.writeReviewCapture(reviewloop::reviewCapturePath(ev.dir, ev.repository));
  if (!r.status) return r;
  watch::Turn turn;
  if (!watch::Read(ev.turnPath, turn)) turn = watch::Turn{};
  s.Owner = ev.owner;
  s.RequestedAt = ev.now();
  s.InlineWaited = false;
  s.Fingerprint = cap.before;
  s.Prompt = watch::handoffPrompt(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, turn.Prompt, ev.now());
  s.Agent = ev.agent;
  // Questions and hypotheses belong to the previous request and must not be carried over to this
  // edit.
  s.QuestionRequest.clear();
  s.HypothesisDeadline = {};
  s.HypothesesSubmitted = false;
  s.Hypotheses.reset();
  s.AgentDiff = std::move(*diff);
  r.status = watch::Write(statePath, s);
  return r;
}

// The state update under the repository's lock.
updateResult updateState(hookEvent& ev, eventCapture& cap, bool mutating) {
  updateResult r;
  // Declared outside the lock's function because the conflict and the set-aside record are still
  // read after it returns.
  watch::State s;
  std::optional<watch::setAsideRecord> aside;
  base::Status locked = watch::Locked(ev.dir, ev.repository, [&]() -> base::Status {
    s = watch::State{};
    VELMOR_TRY(watch::ReadForUpdate(watch::StatePath(ev.dir, ev.repository), s, aside));
    if (!s.Active) s.Active.emplace();
    const base::Time now = ev.now();
    // Runs before either update looks up its call. A write in flight for 31 minutes leaves a
    // conflict, since what it changed is unknown, and its own late PostToolUse finds no entry; an
    // expired read-only call just goes.
    for (auto it = s.Active->begin(); it != s.Active->end();) {
      if (now.Sub(it->second.Started) > kOperationExpiry) {
        if (it->second.Attributable) {
          setConflict(s, watch::kConflictUnfinishedWriteExpired, ev.in.ToolID, it->first, it->second.Owner);
        }
        it = s.Active->erase(it);
      } else {
        ++it;
      }
    }
    // Counted after the expiry, so a stale write does not hold off a reset. On a PostToolUse the
    // finishing call itself is still included.
    bool writing = false;
    for (const auto& [id, op] : *s.Active) writing = writing || op.Attributable;
    r = ev.is(kPreToolUse) ? preToolUpdate(ev, cap, s, writing, mutating) : postToolUpdate(ev, cap, s, writing);
    return r.status;
  });
  if (aside) noteSetAsideState(ev, ev.repository, *aside);
  // Covers both a lock that was not obtained and the update's own failure, which the function
  // above returns through it.
  r.status = std::move(locked);
  r.ambiguous = s.Ambiguous;
  r.conflict = s.Conflict;
  return r;
}

void outputCaptureNotice(hookEvent& ev, std::string_view event, const base::Error& err) {
  std::string notice = reviewloop::captureFailureNotice(ev.dir, ev.turnPath, ev.owner.Session, ev.owner.Turn, err);
  if (!notice.empty()) ev.context(event, notice);
}

}  // namespace
}  // namespace tool_call

void preparePreToolUse(hookEvent& ev) {
  const base::Time now = ev.now();
  if (ev.opts.config.RuntimeVersion.empty()) {
    ev.upgradeNotice = hookUpgradeNotice(ev.dir, ev.repository, ev.in.Session, ev.env(), now);
  }
  if (ev.opts.config.AllRepositories) {
    // The registry lists it again at its next pass if this is lost.
    (void)watch::Write(watch::RecordPath(ev.dir, "discovered", ev.repository), ev.repository);
  }
  (void)watch::RegisterRepository(ev.ctx, ev.env(), ev.dir, ev.repository, watch::kSourceAgent, false, now);

  std::string taken;
  base::Status st = watch::Locked(ev.dir, ev.in.Session, [&]() -> base::Status {
    watch::Turn t;
    if (!watch::Read(ev.turnPath, t)) t = watch::Turn{};
    // The turn file still describes another turn: begin a new one, with continueReviewContext
    // deciding what passes over from the old.
    if (!(t.Owner == ev.owner)) {
      watch::Turn fresh;
      fresh.Owner = ev.owner;
      fresh.Next = 1;
      fresh.Agent = ev.agent;
      t = watch::continueReviewContext("", t, std::move(fresh));
    }
    bool filledPrompt = false;
    // toolExitStep queues the activation only for a turn with a prompt, so an empty one is filled
    // from the pending task where there is one.
    if (base::TrimSpace(t.Prompt).empty() && ev.agent == "codex") {
      std::string task = watch::pendingTaskPrompt(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, now);
      if (!task.empty()) {
        t.Prompt = std::move(task);
        filledPrompt = true;
      }
    }
    // Moves the waiting review context out of the turn so that it is given once. Without a tool id
    // it stays for a later call.
    if (!ev.in.ToolID.empty()) {
      taken = std::move(t.ReviewContext);
      t.ReviewContext.clear();
      t.ReviewContinuation.clear();
    }
    t.PendingPromptUntil = base::Time();
    bool added = std::find(t.Repositories.begin(), t.Repositories.end(), ev.repository) == t.Repositories.end();
    if (added) t.Repositories.push_back(ev.repository);
    if (added || filledPrompt || !taken.empty()) return watch::Write(ev.turnPath, t);
    return base::Ok();
  });
  // Added only when the turn was written without it; after a failed write the file may still hold
  // the context, and a later call would give it again.
  if (st) ev.preContext = joinNotice(ev.preContext, taken);
}

// Captures the checkout, updates the state and sets the diagnosis that toolExitStep reads. True
// only for a PostToolUse whose update succeeded and for which no responses were recorded.
bool captureToolCall(hookEvent& ev) {
  using namespace tool_call;
  ev.exitArmed = true;
  if (ev.in.ToolID.empty()) {
    ev.diag.Status = "missing tool use ID";
    return false;
  }
  eventCapture cap{.ctx = ev.ctx};
  auto captured = reviewloop::captureForReview(ev.ctx, ev.env(), ev.dir, ev.repository, "");
  if (captured) {
    cap.capture = std::move(*captured);
    cap.before = cap.capture.Digest;
  } else if (captured.error().Is(sourcesnapshot::ErrNoChanges()) ||
             captured.error().message().find("snapshot contains no changes") != std::string::npos) {
    // No changes is a valid starting or end point, not a failed capture. An error that only
    // carries the words in its message counts as well.
    cap.before = std::string(watch::kCleanDigest);
  } else {
    const base::Error& err = captured.error();
    ev.diag.Status = "capture failed: " + err.message();
    if (ev.is(kPostToolUse)) {
      (void)watch::Locked(ev.dir, ev.repository, [&]() -> base::Status {
        deferCompletedEdit(ev);
        return base::Ok();
      });
      outputCaptureNotice(ev, kPostToolUse, err);
    }
    return false;
  }
  const std::string opPath =
      reviewloop::operationSnapshotPath(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, ev.in.ToolID);
  if (ev.is(kPostToolUse)) {
    watch::State s;
    if (watch::Read(watch::StatePath(ev.dir, ev.repository), s) && s.Active) {
      auto it = s.Active->find(ev.in.ToolID);
      // The digest can differ although the operation's content is the same. Putting Before back,
      // say A in place of B, makes postToolUpdate report no new change.
      if (it != s.Active->end() && it->second.Owner == ev.owner &&
          reviewloop::sameOperationContent(ev.ctx, ev.env(), ev.repository, it->second, cap.capture)) {
        cap.before = it->second.Before;
      }
    }
  }
  // Decided before the tool runs and stored as Attributable; the PostToolUse relies on that
  // record.
  const bool mutating = ev.is(kPreToolUse) && mutates(ev.ctx, ev.in);
  updateResult r = updateState(ev, cap, mutating);
  ev.diag.Conflict = r.conflict;
  if (ev.is(kPostToolUse) && !r.keepSnapshot) ::unlink(opPath.c_str());
  ev.noNewChange = r.noNewChange;
  // Replaced below on failure or ambiguity, and toolExitStep queues the activation only if it
  // still stands.
  ev.diag.Status = "processed";
  if (!r.status) {
    ev.diag.Status = "state update failed: " + r.status.error().message();
    if (r.status.error().Is(reviewloop::ErrCaptureEditScope())) outputCaptureNotice(ev, ev.received, r.status.error());
    return false;
  }
  if (r.ambiguous) {
    ev.diag.Status = std::string(reviewloop::ErrAmbiguousOwnership().message());
    outputCaptureNotice(ev, ev.received, reviewloop::ErrAmbiguousOwnership());
  }
  if (ev.is(kPreToolUse)) {
    ev.preContext = joinNotice(ev.preContext, reconcileUnresolvedOperation(ev));
    return false;
  }
  return !ev.responsesRecorded;
}

void toolExitStep(hookEvent& ev) {
  using namespace tool_call;
  // The receipt is written whatever the status; if that fails, the user is told and no activation
  // is queued.
  if (ev.agent == "codex") {
    if (base::Status st = writeCodexReceipt(ev); !st) {
      ev.diag.Repository = ev.repository;
      ev.diag.At = ev.now();
      ev.diag.Owner = ev.owner;
      ev.diag.Status = "activation receipt failed: " + st.error().message();
      ev.output["systemMessage"] = "Velmor " + ev.diag.Status;
      return;
    }
  }
  if (ev.diag.Status == "processed" && !ev.in.ToolID.empty()) {
    watch::Turn t;
    if (watch::Read(ev.turnPath, t) && !base::TrimSpace(t.Prompt).empty()) queueActivated(ev);
  }
}

}  // namespace velmor::hooks
