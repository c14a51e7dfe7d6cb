// The task engine: advances one managed task against the review service.
// It has no process of its own; each task command loads the task under
// its lock, calls one operation, and the operation saves the task at every
// durable step, so that any operation can be repeated after a crash, a
// refusal or a network failure and goes on where the saved task stands.
// The engine never waits or polls: each call asks the service at most once
// per step, and the agent's repeated commands are the polling.
//
//   managed::Engine engine = managed::NewEngine(store, service, env);
//   if (auto st = engine.Submit(ctx, token, task); !st) { ... }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "ferrowick/service.h"
#include "managed/store.h"
#include "managed/task.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::managed {

// The task's stages; the first four are set outside the engine.
namespace stage {
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kApprovalRequired = "approval_required";
inline constexpr std::string_view kApprovalDeclined = "approval_declined";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kSubmitting = "submitting";
inline constexpr std::string_view kReviewPending = "review_pending";
inline constexpr std::string_view kReviewed = "reviewed";
inline constexpr std::string_view kResponsesRequired = "responses_required";
inline constexpr std::string_view kReviewFailed = "review_failed";
inline constexpr std::string_view kNoChanges = "no_changes";
inline constexpr std::string_view kComplete = "complete";
}  // namespace stage

// The operation names network failures are reported under.
namespace operation {
inline constexpr std::string_view kSnapshotUpload = "snapshot_upload";
inline constexpr std::string_view kReviewSubmission = "review_submission";
inline constexpr std::string_view kReviewStatus = "review_status";
inline constexpr std::string_view kFindingResponse = "finding_response";
inline constexpr std::string_view kAccountVerification = "account_verification";
}  // namespace operation

// "checkout changed after review; submit this task again": Finish found
// the checkout moved on since the reviewed submission.
const base::Error& ErrCheckoutChangedAfterReview();
// "review results are not ready".
const base::Error& ErrReviewNotReady();

// The payload of a network failure that names the host a network policy
// must let through. The error's text is the wrapped error's, and the error
// wraps it: err.As<ConnectionError>() finds the host.
struct ConnectionError {
  // Host name without port.
  std::string Host;
};

// What a failed service step came from, where its error leaves the cause
// out of its text and its chain (see NetworkError).
struct FailureCause {
  std::string text;
};

// The error of a failed service step, for the operation named: a service
// answer is "<operation> failed: <answer>" (a 403 without a service code
// from a known host also a ConnectionError); a failed exchange with a
// known host is a ConnectionError "<operation> failed contacting host
// <host>; check network policy and retry the same task"; anything else
// "<operation> failed; check service connectivity and retry the same task"
// (the cause left out: it may quote what the agent must not act on; its
// text is kept as the FailureCause payload).
base::Error NetworkError(std::string_view operation, const base::Error& err);

// The error's text followed by its FailureCause in parentheses, for the
// detail of a result that names a failure.
std::string FailureDetail(const base::Error& err);

// Checks one finding response as the agent gave it: a 64-byte lead id, a
// non-blank reason of at most 2000 bytes, a known status, and agrees as
// the status needs it ("fixed" true, "dismissed" false, "deferred" any).
// The incoming `sent` is ignored.
base::Status ValidateResponse(const Response& response);

// Captures the task's checkout against its base commit with the workspace
// limits. Fails with sourcesnapshot::ErrNoChanges (by identity) when the
// checkout equals the base.
using CaptureFunc = std::function<base::Result<sourcesnapshot::Capture>(const base::Context& ctx, const Task& task)>;

// Uploads the base and current trees of manifest for the task's service
// and profile; answers the repository and both snapshot ids.
using UploadFunc = std::function<base::Result<reviewloop::UploadedSnapshots>(
    const base::Context& ctx, std::string_view token, const std::string& repository, const Task& task,
    const sourcesnapshot::Manifest& manifest)>;

struct Engine {
  // Where the operations save the task.
  Store store;
  // The workspace-review calls: StartWorkspace, GetWorkspace and
  // ReportWorkspaceLead.
  std::shared_ptr<ferrowick::Service> service;
  CaptureFunc capture;
  UploadFunc upload;
  // The environment of the diff's git (never a GIT_* of it).
  base::Environment env;

  // Starts the next revision when the checkout changed since the last
  // answered review (or resends the journaled submission of a task still
  // "submitting"); a review still pending or not fully answered starts
  // nothing.
  base::Status Submit(const base::Context& ctx, std::string_view token, Task& task) const;
  // Asks the service once for the review's state and sets the stage from
  // it. A task "submitting" with a recorded error answers that error and
  // contacts nothing.
  base::Status Status(const base::Context& ctx, std::string_view token, Task& task) const;
  // Records the responses (all refused when one is) and sends every one
  // the service has not acknowledged, in the assessment's lead order.
  base::Status Respond(const base::Context& ctx, std::string_view token, Task& task,
                       const std::vector<Response>& responses) const;
  // Completes a task whose review is answered and whose checkout is still
  // the reviewed one, or one with nothing to review.
  base::Status Finish(const base::Context& ctx, std::string_view token, Task& task) const;
  // Starts over after a failed review (a new revision), or resends a
  // journaled submission.
  base::Status Retry(const base::Context& ctx, std::string_view token, Task& task) const;
};

// Whether Submit, given the task as it stands, captures the checkout (and
// does not answer from the record or resend its journal instead).
bool SubmitCaptures(const Task& task);

// The capture of the program: the task's worktree against its base with
// the workspace limits, git run with env (never a GIT_* of it), the digests
// Git's index lets it reuse kept beside the upload cache of the task's
// service and profile.
CaptureFunc WorkspaceCapture(base::Environment env);

// The upload of the program: the review loop's snapshot upload through
// service, its cache in the watch state directory of the task's service
// and profile.
UploadFunc SnapshotUpload(std::shared_ptr<ferrowick::Service> service, base::Environment env);

// The engine the task commands use: WorkspaceCapture and SnapshotUpload
// over service, saving through store.
Engine NewEngine(Store store, std::shared_ptr<ferrowick::Service> service, base::Environment env);

}  // namespace velmor::managed
