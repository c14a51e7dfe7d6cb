/*
 * Builds the JSON bodies that tell the service how a review is going and posts them one at a time.
 * New fixes the review's identity and the capture's details once. Event puts a stage and state
 * into a body with those details and sends it, and Failure turns an error and the agent's answer
 * into extra members and goes through Event. The two free report functions accept the null that
 * New may return. The outcome of a send is dropped, so callers learn nothing of it.
 */
#include "sessionwatch/lifecycle.h"

#include <fmt/format.h>

#include "base/build_stamp.h"
#include "base/json.h"
#include "base/text.h"
#include "ferrowick/response_error.h"
#include "sessionwatch/records_json.h"
#include "sessionwatch/service.h"
#include "sourcesnapshot/git_reader.h"

namespace velmor::sessionwatch {
namespace lifecycle_cpp {

// Deadline of the context given to each report. Event calls the client synchronously, so the
// reviewing thread waits on it.
constexpr auto kReportLimit = std::chrono::seconds(2);
constexpr size_t kReasonBytes = 1024;

// The first match wins, so an error that matches both an assessment timeout and the general
// deadline is reported as agent_response_timeout. A service code passes through only with one of
// the two triage prefixes. Whatever is left falls back on the stage: a plain error gives
// handoff_error in agent_assessment and review_error in evidence_upload.
std::string failureCode(std::string_view stage, const base::Error& err) {
  if (err.Is(ErrAssessmentExpired()) || err.Is(ferrowick::ErrAgentAssessmentTimeout())) {
    return "agent_response_timeout";
  }
  if (err.Is(base::ErrDeadlineExceeded())) return "deadline_exceeded";
  if (err.Is(base::ErrCanceled())) return "cancelled";
  if (const auto* re = err.As<ferrowick::ResponseError>()) {
    if (re->Code.starts_with("triage_") || re->Code.starts_with("invalid_triage_")) return re->Code;
  }
  return stage == "agent_assessment" ? "handoff_error" : "review_error";
}

}  // namespace lifecycle_cpp

const base::Error& ErrAssessmentExpired() {
  static const base::Error e = base::Error::Sentinel("agent response timed out after retrieval");
  return e;
}

// The NUL byte keeps pairs apart that would join to the same text, such as "ab" with "/c" and
// "ab/" with "c".
std::string reviewGroup(std::string_view watcherID, std::string_view root) {
  std::string text(watcherID);
  text.push_back('\0');
  text.append(root);
  return Key(text);
}

std::string reviewIdentity(std::string_view root, int64_t revision, const Config& cfg) {
  std::string text = reviewGroup(cfg.ID, root);
  text.push_back('\0');
  text += std::to_string(revision);
  return Key(text);
}

std::string repositoryIdentifier(const sourcesnapshot::Capture& c, std::string_view root) {
  if (!c.Source.Repository.empty()) return c.Source.Repository;
  return sourcesnapshot::LocalRepositoryIdentifier(root);
}

std::string boundedFailureReason(std::string_view text) {
  // The cut can fall inside a character: after 1023 ASCII bytes, a two-byte character leaves its
  // first half at the end, and the loop drops it. An invalid byte further in takes all the text
  // after it along.
  std::string_view kept = text.substr(0, std::min(text.size(), lifecycle_cpp::kReasonBytes));
  while (!base::ValidUTF8(kept)) kept.remove_suffix(1);
  return std::string(kept);
}

std::shared_ptr<ReviewLifecycle> ReviewLifecycle::New(std::shared_ptr<LifecycleClient> client, std::string_view root,
                                                      int64_t revision, Clock::time_point started,
                                                      const Config& cfg, const sourcesnapshot::Capture& capture) {
  if (client == nullptr || !cfg.RequireHypotheses) return nullptr;
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<ReviewLifecycle> l(new ReviewLifecycle());
  l->client_ = std::move(client);
  l->token_ = cfg.Token;
  l->agent_ = cfg.Agent;
  l->request_ = cfg.Request;
  l->id_ = reviewIdentity(root, revision, cfg);
  l->repository_ = repositoryIdentifier(capture, root);
  l->repoID_ = Key(l->repository_);
  l->snapshot_ = capture.TargetTreeHash;
  l->branch_ = capture.Source.Branch;
  l->started_ = started;
  return l;
}

void ReviewLifecycle::Event(std::string_view stage, std::string_view state, const base::JSON& extra) const {
  // Both times come from a steady clock, so setting the wall clock does not shift the offset.
  auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  base::JSON event = base::JSON::object();
  event["stage"] = stage;
  event["state"] = state;
  event["offset_ms"] = offset.count();
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) event[k] = v;
  }
  base::JSON body = base::JSON::object();
  body["review_id"] = id_;
  // Has to be read before event is moved into the body. The code arrives through extra, and a
  // denied report carries only review_id and event.
  bool denied = event.contains("error_code") && event["error_code"] == "agent_permission_denied";
  body["event"] = std::move(event);
  if (!denied) {
    body["repository"] = repository_;
    body["repository_id"] = repoID_;
    body["snapshot_id"] = snapshot_;
    body["branch"] = branch_;
    body["user_request"] = base::EncodeValue(request_);
    body["client"] = base::JSON{{"name", "Velmor CLI"}, {"agent", agent_}, {"commit", build::kCommit}};
  }
  // Reports of a cancelled review still go out: the deadline is their own.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), lifecycle_cpp::kReportLimit);
  (void)client_->ReportWorkspaceLifecycle(ctx, token_, body);
  cancel();
}

void ReviewLifecycle::Event(std::string_view stage, std::string_view state) const {
  Event(stage, state, base::JSON::object());
}

// Starts from the error's own code and reason, then lets the answer replace them. The denial is
// handled last, so it wins over an incomplete status, and its text goes out instead of the
// error's.
void ReviewLifecycle::Failure(std::string_view stage, const base::Error& err,
                              const HypothesisResponse* answer) const {
  base::JSON extra = base::JSON::object();
  extra["error_code"] = lifecycle_cpp::failureCode(stage, err);
  extra["reason"] = boundedFailureReason(err.message());
  if (answer != nullptr) {
    // Other statuses are not used as codes; the one derived from the error stays.
    if (answer->Status == "superseded" || answer->Status == "incomplete") extra["error_code"] = answer->Status;
    if (!answer->RequestID.empty()) extra["request_id"] = answer->RequestID;
    if (!answer->Denial.empty()) {
      extra["error_code"] = "agent_permission_denied";
      extra["reason"] = answer->Denial;
    }
  }
  Event(stage, "failed", extra);
}

void reportEvent(const std::shared_ptr<ReviewLifecycle>& l, std::string_view stage, std::string_view state) {
  if (l) l->Event(stage, state);
}

void reportFailure(const std::shared_ptr<ReviewLifecycle>& l, std::string_view stage, const base::Error& err,
                   const HypothesisResponse* answer) {
  if (l) l->Failure(stage, err, answer);
}

}  // namespace velmor::sessionwatch
