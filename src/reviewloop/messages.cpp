/*
 * Turns failure codes and capture errors into text for a coding agent, along two separate paths.
 * For a feed, a table gives the reason and the status of the deeper review picks the sentence
 * around it. For a failed capture, the error is classified by identity, then the turn record is
 * checked and marked under the session lock, and a notice is handed back once the marker is
 * stored.
 */
#include "reviewloop/messages.h"

#include <algorithm>

#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/git_reader.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {

const base::Error& ErrAmbiguousOwnership() {
  static const base::Error e = base::Error::Sentinel("ambiguous edit ownership");
  return e;
}

// Opens with a period because it is appended straight to a reason, so the fixed reasons in
// classifyCaptureFailure end without one.
const std::string_view kCaptureFailureGuidance =
    ". If no later completed Velmor review arrives, report this concrete failure briefly in your final answer "
    "instead of calling the review pending or unconfirmed. Continue the coding task. Do not repeat setup or "
    "these instructions.";

std::string_view failureReason(std::string_view code) {
  // Of the codes classifyCaptureFailure gives, just "capture_edit_scope" has a row here;
  // "capture_symlink" would get the fallback reason.
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"upload_timeout", "the repository upload timed out"},
      {"upload_failed", "the repository upload failed"},
      {"analysis_timeout", "analysis timed out"},
      {"agent_response_timeout", "Velmor timed out waiting for the agent assessment"},
      {"repository_context", "the server could not prepare repository context"},
      {"repository_context_timeout", "repository context preparation timed out"},
      {"missing_review_scope", "the server could not identify the edited code to review"},
      {"capture_edit_scope", "the agent edit scope could not be captured"},
      {"timeout", "analysis timed out"},
      {"model_request_failed", "the analysis service failed"},
      {"model_configuration", "the analysis service is not configured"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return "the review service was unavailable";
}

std::string reviewProgressMessage(const watch::Feed& f) {
  std::string_view reason = failureReason(f.FailureCode);
  const std::string& full = f.FullReviewStatus;
  // The status goes into the sentence as it is ("also cancelled"), so a status added to this
  // branch must read as a verb there.
  if (full == "failed" || full == "cancelled") {
    return fmt::format("Velmor's Scrutin assessment failed because {}. The deeper review also {}. [Velmor review]({})",
                       reason, full, f.URL);
  }
  if (full == "queued" || full == "running" || full == "scoring" || full == "uploading") {
    return fmt::format(
        "Velmor's Scrutin assessment failed because {}. The deeper review is still {}. [Velmor review]({})", reason,
        full, f.URL);
  }
  if (full == "completed") {
    return fmt::format(
        "Velmor's Scrutin assessment failed because {}. The deeper review completed. See [Velmor review]({}) for its "
        "findings.",
        reason, f.URL);
  }
  // Other statuses, the empty one included, end here, and this sentence carries no link.
  return fmt::format("Velmor's Scrutin assessment failed because {}. The Scrutin assessment did not complete.", reason);
}

captureFailure classifyCaptureFailure(const base::Error& err) {
  // The first match wins: an error that wraps both the scope and the ownership sentinel is
  // reported as a scope failure.
  if (err.Is(ErrCaptureEditScope())) {
    return {"capture_edit_scope", "the agent edit scope could not be captured. " + err.message()};
  }
  if (err.Is(ErrAmbiguousOwnership())) {
    return {"capture_ownership",
            "the changed files could not be attributed to this chat. Use separate worktrees for parallel coding "
            "tasks"};
  }
  // By identity, not by the text: a capture error quotes file names, and
  // one about "symlink.c" is no symbolic link.
  if (err.Is(sourcesnapshot::ErrSourceSymlink())) {
    return {"capture_symlink", "the checkout contains an unsupported source symlink"};
  }
  return {"capture_failed", "local snapshot capture failed"};
}

std::string captureFailureNotice(const std::string& dir, const std::string& turnPath, const std::string& session,
                                 const std::string& turn, const base::Error& err) {
  if (err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded())) return {};
  // Files still changing: the edit is deferred, not failed.
  if (err.Is(sourcesnapshot::ErrWorktreeChanged())) return {};
  captureFailure kind = classifyCaptureFailure(err);
  std::string notice;
  // The callback returns Ok on each path, so an error in locked comes from Locked itself, and an
  // empty notice means none was due.
  base::Status locked = watch::Locked(dir, session, [&]() -> base::Status {
    watch::Turn t;
    if (!watch::Read(turnPath, t)) return base::Ok();
    // The session may have moved on to another turn; a late failure must not leave its marker
    // there.
    if (t.Owner.Session != session || t.Owner.Turn != turn) return base::Ok();
    std::string marker = "capture-error:" + kind.code;
    if (std::find(t.Delivered.begin(), t.Delivered.end(), marker) != t.Delivered.end()) return base::Ok();
    t.Delivered.push_back(marker);
    // The marker is stored before the notice is set. If the write fails the agent hears nothing,
    // since an unrecorded notice would be repeated at the next failure.
    if (!watch::Write(turnPath, t)) return base::Ok();
    notice = "Velmor could not start a review because " + kind.reason + std::string(kCaptureFailureGuidance);
    return base::Ok();
  });
  // A busy lock means another hook is updating the turn: no notice now.
  if (!locked) return {};
  return notice;
}

}  // namespace velmor::reviewloop
