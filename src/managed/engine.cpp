#include "managed/engine.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/task_group.h"
#include "base/text.h"
#include "ferrowick/response_error.h"
#include "sourcesnapshot/diff.h"
#include "sourcesnapshot/git_reader.h"
#include "watch/store_json.h"

namespace velmor::managed {

const base::Error& ErrCheckoutChangedAfterReview() {
  static const base::Error e = base::Error::Sentinel("checkout changed after review; submit this task again");
  return e;
}

const base::Error& ErrReviewNotReady() {
  static const base::Error e = base::Error::Sentinel("review results are not ready");
  return e;
}

namespace engine_cpp {

// What the service is asked for on every managed submission.
constexpr int64_t kScrutinThreshold = 80;
// How much of the user's request travels with a submission, in code
// points.
constexpr size_t kUserRequestCodePoints = 4000;

// The first n code points of s (a byte that does not continue a sequence
// counts as one, so text that is not UTF-8 is cut on byte bounds).
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

std::string responseKey(std::string_view reviewID, std::string_view leadID) {
  return std::string(reviewID) + ":" + std::string(leadID);
}

const ferrowick::WorkspaceAssessment* quickAssessment(const Task& t) {
  return t.review && t.review->Early ? &*t.review->Early : nullptr;
}

bool quickReady(const Task& t) {
  const ferrowick::WorkspaceAssessment* a = quickAssessment(t);
  return a != nullptr && a->Status == "ready";
}

bool quickFailed(const ferrowick::WorkspaceAssessment& a) {
  return !a.FailureCode.empty() || a.Status == "unavailable" || a.Status == "failed";
}

// Whether every lead of the ready assessment has a response the service
// acknowledged.
bool allLeadsAnswered(const Task& t) {
  for (const ferrowick::WorkspaceLead& lead : t.review->Early->Leads) {
    auto it = t.responses.find(responseKey(t.review->ID, lead.ID));
    if (it == t.responses.end() || !it->second.sent) return false;
  }
  return true;
}

// The stage a ready assessment gives.
std::string answeredStage(const Task& t) {
  return std::string(allLeadsAnswered(t) ? stage::kReviewed : stage::kResponsesRequired);
}

std::map<std::string, std::string> clientObject(const Task& t) {
  std::map<std::string, std::string> c{{"name", "Velmor managed CLI"},
                                       {"agent", t.agent},
                                       {"task_id", t.handle},
                                       // The release the task is bound to, not this build: the service
                                       // judges the client the task runs in.
                                       {"cli_version", t.release},
                                       {"bootstrap_protocol", "2"}};
  if (!t.installation_id.empty() && !t.installation_attempt_id.empty()) {
    c["installation_id"] = t.installation_id;
    c["installation_attempt_id"] = t.installation_attempt_id;
  }
  return c;
}


// Sends the journaled submission and takes the service's answer as the
// task's review. A failure leaves the task "submitting", so that the same
// request (the same review id) goes out again.
base::Status send(const Engine& e, const base::Context& ctx, std::string_view token, Task& task) {
  if (!task.submission) return base::Fail("missing journaled submission");
  // A task read without its journal (status polls, hook events) sends the
  // submission whole.
  VELMOR_TRY(e.store.Complete(task));
  auto answer = e.service->StartWorkspace(ctx, token, *task.submission);
  if (!answer) return base::Fail(NetworkError(operation::kReviewSubmission, answer.error()));
  if (answer->Anonymous != ferrowick::IsAnonymousToken(token)) return base::Fail("review credential identity mismatch");
  if (!answer->Full || !answer->ScrutinEnabled.value_or(false)) {
    return base::Fail("server did not confirm the enabled review stages");
  }
  if (answer->Anonymous && answer->Full->Enabled) return base::Fail("anonymous review cannot enable deep review");
  // The journal went to the file before the request went out: the answer's
  // save copies it from there rather than encoding megabytes of diff again.
  e.store.ReleaseJournal(task);
  task.review = std::move(*answer);
  task.last_error.clear();
  task.stage = stage::kReviewPending;
  return e.store.Save(task);
}

// The stage the review's latest state gives.
std::string stageOfReview(const Task& t) {
  if (const ferrowick::WorkspaceAssessment* quick = quickAssessment(t)) {
    if (quickFailed(*quick)) return std::string(stage::kReviewFailed);
    // A ready assessment stands whatever becomes of the deep review.
    if (quick->Status == "ready") return answeredStage(t);
  }
  const std::string& overall = t.review->Status;
  if (overall == "failed" || overall == "cancelled" || overall == "expired") return std::string(stage::kReviewFailed);
  return std::string(stage::kReviewPending);
}

base::Result<sourcesnapshot::Capture> captureTask(const Engine& e, const base::Context& ctx, const Task& task) {
  if (!e.capture) return base::Fail("task capture unavailable");
  return e.capture(ctx, task);
}

}  // namespace engine_cpp

bool SubmitCaptures(const Task& task) {
  return !task.onboarding_pending && task.purpose != "setup" && task.stage != stage::kSubmitting &&
         !(task.review && !(engine_cpp::quickReady(task) && engine_cpp::allLeadsAnswered(task)));
}

base::Status Engine::Submit(const base::Context& ctx, std::string_view token, Task& task) const {
  if (task.onboarding_pending) {
    return base::Fail("accepted onboarding is incomplete; finish policy installation before submitting");
  }
  if (task.purpose == "setup") {
    task.stage = stage::kComplete;
    task.last_error.clear();
    return store.Save(task);
  }
  if (task.stage == stage::kSubmitting) return engine_cpp::send(*this, ctx, token, task);
  // A review still pending, failed or not fully answered starts no new
  // revision: the agent finishes the one it has.
  if (task.review && !(engine_cpp::quickReady(task) && engine_cpp::allLeadsAnswered(task))) return base::Ok();

  auto captured = engine_cpp::captureTask(*this, ctx, task);
  if (!captured) {
    if (captured.error().Is(sourcesnapshot::ErrNoChanges()) && !task.review && !task.submission) {
      task.no_changes = true;
      task.last_error.clear();
      task.stage = stage::kNoChanges;
      return store.Save(task);
    }
    return base::Fail(captured.error());
  }
  task.no_changes = false;
  if (captured->TargetTreeHash == task.reviewed_tree && task.review) return base::Ok();

  std::shared_ptr<const sourcesnapshot::Manifest> manifest = std::move(captured->Snapshot);
  if (!manifest) {
    VELMOR_ASSIGN(sourcesnapshot::Manifest decoded, sourcesnapshot::DecodeWorkspace(captured->Bytes));
    std::string().swap(captured->Bytes);
    manifest = std::make_shared<const sourcesnapshot::Manifest>(std::move(decoded));
  }
  std::string repository = captured->Source.Repository;
  if (repository.empty()) repository = sourcesnapshot::LocalRepositoryIdentifier(task.repo);
  if (!upload) {
    VELMOR_TRY(sourcesnapshot::Diff(ctx, env, *manifest));
    return base::Fail("snapshot upload unavailable");
  }
  // The diff is needed only for the submission: it is made while the
  // snapshot uploads, as the review command makes it. A failed diff still
  // ends the submission before anything is journaled, and cancels the
  // upload it no longer needs.
  base::Result<std::string> diff = base::Fail("diff not made");
  auto [uploadCtx, cancelUpload] = base::Context::WithCancel(ctx);
  auto makeDiff = [&, cancel = cancelUpload](const base::Context& dctx) {
    diff = sourcesnapshot::Diff(dctx, env, *manifest);
    if (!diff) cancel();
    return base::Ok();
  };
  base::Result<reviewloop::UploadedSnapshots> uploaded = base::Fail("upload not made");
  {
    base::TaskGroup differ(ctx);
    // Without a thread to spare the diff is made first.
    const bool spawned = static_cast<bool>(differ.Spawn(makeDiff));
    if (!spawned) (void)makeDiff(ctx);
    if (spawned || diff) uploaded = upload(uploadCtx, token, repository, task, *manifest);
    (void)differ.Wait();  // the diff's outcome is in diff
  }
  cancelUpload();
  if (!diff) return base::Fail(diff.error());
  if (!uploaded) return base::Fail(NetworkError(operation::kSnapshotUpload, uploaded.error()));
  manifest.reset();

  task.revision += 1;
  ferrowick::WorkspaceSubmission sub;
  sub.GitIdentity = captured->GitIdentity;
  sub.ScrutinThreshold = engine_cpp::kScrutinThreshold;
  sub.ReviewScope = "diff";
  sub.Scrutin = true;
  std::string request = engine_cpp::firstCodePoints(task.prompt, engine_cpp::kUserRequestCodePoints);
  if (!base::TrimSpace(request).empty()) {
    sub.UserRequest = ferrowick::WorkspaceUserRequest{
        .Prompt = std::move(request), .SessionID = task.handle, .TurnID = std::to_string(task.revision)};
  }
  sub.RepositoryID = uploaded->RepositoryID;
  sub.BaseSnapshotID = uploaded->BaseSnapshotID;
  sub.SnapshotID = uploaded->CurrentSnapshotID;
  // The id names the request: a resent journal repeats it, and the service
  // takes it as the same review.
  sub.ReviewID = fmt::format("managed-{}-{}", task.handle, task.revision);
  sub.GroupID = task.handle;
  sub.Revision = task.revision;
  sub.Repository = std::move(repository);
  sub.Branch = captured->Source.Branch;
  sub.Diff = std::move(*diff);
  sub.Continuity = true;
  sub.Client = engine_cpp::clientObject(task);
  task.submission = std::move(sub);
  // The journal left out belonged to the submission just replaced: reading
  // it back now would only mix the old diff into the new request.
  task.journal_omitted = false;
  task.omitted_form = nullptr;
  task.reviewed_tree = captured->TargetTreeHash;
  task.stage = stage::kSubmitting;
  // Journaled before the service hears of it: whatever happens next, the
  // same request goes out again.
  VELMOR_TRY(store.Save(task));
  return engine_cpp::send(*this, ctx, token, task);
}

base::Status Engine::Status(const base::Context& ctx, std::string_view token, Task& task) const {
  if (task.stage == stage::kComplete) return base::Ok();
  if (task.stage == stage::kSubmitting) {
    // The agent polls status every few seconds: a failed send is answered
    // from the record, and only submit or retry sends again.
    if (!task.last_error.empty()) return base::Fail(task.last_error);
    return engine_cpp::send(*this, ctx, token, task);
  }
  if (!task.review) return base::Ok();
  auto answer = service->GetWorkspace(ctx, token, task.review->ID);
  if (!answer) return base::Fail(NetworkError(operation::kReviewStatus, answer.error()));
  const bool anonymous = ferrowick::IsAnonymousToken(token);
  if (answer->ID != task.review->ID || answer->Anonymous != anonymous ||
      (answer->Anonymous && answer->Full && answer->Full->Enabled)) {
    return base::Fail("review identity mismatch");
  }
  if (answer->URL.empty()) answer->URL = task.review->URL;
  // Hooks ask on every tool call, mostly for a review that has not moved:
  // telling that from the review alone spares encoding a record that may
  // journal megabytes of diff only to find it unchanged.
  const std::string previousStage = task.stage;
  const std::string previousReview = watch::Encode(*task.review);
  task.review = std::move(*answer);
  task.stage = engine_cpp::stageOfReview(task);
  if (task.stage == previousStage && watch::Encode(*task.review) == previousReview) return base::Ok();
  return store.Save(task);
}

base::Status Engine::Respond(const base::Context& ctx, std::string_view token, Task& task,
                             const std::vector<Response>& responses) const {
  if (!engine_cpp::quickReady(task)) return base::Fail(ErrReviewNotReady());
  const ferrowick::WorkspaceAssessment& quick = *task.review->Early;
  const bool failed = !quick.FailureCode.empty();
  const std::string reviewID = task.review->ID;

  // The list is taken whole or not at all.
  for (const Response& r : responses) VELMOR_TRY(ValidateResponse(r));
  std::set<std::string_view> leads;
  for (const ferrowick::WorkspaceLead& lead : quick.Leads) leads.insert(lead.ID);
  std::set<std::string_view> seen;
  for (const Response& r : responses) {
    if (!leads.contains(r.lead_id) || !seen.insert(r.lead_id).second) {
      return base::Fail("response does not identify a unique lead in this review");
    }
  }
  if (!responses.empty()) {
    for (const Response& r : responses) {
      Response stored = r;
      stored.sent = false;
      task.responses[engine_cpp::responseKey(reviewID, r.lead_id)] = std::move(stored);
    }
    VELMOR_TRY(store.Save(task));
  }

  for (const ferrowick::WorkspaceLead& lead : quick.Leads) {
    auto it = task.responses.find(engine_cpp::responseKey(reviewID, lead.ID));
    if (it == task.responses.end() || it->second.sent) continue;
    const Response& r = it->second;
    if (auto st = service->ReportWorkspaceLead(ctx, token, reviewID, lead.ID, r.status, r.reason, r.agrees); !st) {
      return base::Fail(NetworkError(operation::kFindingResponse, st.error()));
    }
    it->second.sent = true;
    // Each acknowledgement is kept as it comes: a later failure resends
    // only what the service has not confirmed.
    VELMOR_TRY(store.Save(task));
  }

  task.stage = failed ? std::string(stage::kReviewFailed) : engine_cpp::answeredStage(task);
  return store.Save(task);
}

base::Status Engine::Finish(const base::Context& ctx, std::string_view token, Task& task) const {
  if (task.purpose == "setup") {
    task.stage = stage::kComplete;
    return store.Save(task);
  }
  if (task.no_changes || (!task.review && !task.submission)) {
    auto captured = engine_cpp::captureTask(*this, ctx, task);
    if (captured) return base::Fail("checkout changed; submit this task before finishing");
    if (!captured.error().Is(sourcesnapshot::ErrNoChanges())) return base::Fail(captured.error());
    task.no_changes = true;
    task.last_error.clear();
    task.stage = stage::kComplete;
    return store.Save(task);
  }
  VELMOR_TRY(Status(ctx, token, task));
  if (task.stage == stage::kReviewFailed) return base::Fail("review failed; inspect the task status before retrying");
  // The caller reports the pending review; finishing waits for it.
  if (task.stage == stage::kReviewPending) return base::Ok();
  VELMOR_TRY(Respond(ctx, token, task, {}));
  if (task.stage != stage::kReviewed) return base::Fail("record every finding response before finishing");
  VELMOR_ASSIGN(sourcesnapshot::Capture captured, engine_cpp::captureTask(*this, ctx, task));
  if (captured.TargetTreeHash != task.reviewed_tree) return base::Fail(ErrCheckoutChangedAfterReview());
  task.stage = stage::kComplete;
  return store.Save(task);
}

base::Status Engine::Retry(const base::Context& ctx, std::string_view token, Task& task) const {
  if (task.stage == stage::kComplete) return base::Fail("task is already complete");
  if (task.stage != stage::kSubmitting && task.review) {
    VELMOR_TRY(Status(ctx, token, task));
    if (task.stage == stage::kReviewed || task.stage == stage::kResponsesRequired) {
      return base::Failf(
          "review has completed; record any outstanding finding responses and run velmor task finish {}",
          task.handle);
    }
    if (task.stage != stage::kReviewFailed) {
      return base::Failf("review has not failed; check velmor task status {} and continue its existing submission",
                         task.handle);
    }
    task.submission.reset();
    task.review.reset();
    task.reviewed_tree.clear();
    task.stage = stage::kReady;
    VELMOR_TRY(store.Save(task));
  }
  return Submit(ctx, token, task);
}

}  // namespace velmor::managed
