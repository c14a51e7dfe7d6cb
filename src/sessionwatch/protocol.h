// The session watcher's control protocol: the one request a client writes
// and the one reply the watcher writes on a control connection, with the
// findings and the agent's decisions on them that replies and requests
// carry. Their JSON forms are in protocol_json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ferrowick/notices.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/records.h"

namespace velmor::sessionwatch {

// The operations a request may name.
namespace operation {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kAdd = "add";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kFinish = "finish";
inline constexpr std::string_view kResults = "results";
inline constexpr std::string_view kFeedback = "feedback";
inline constexpr std::string_view kFindings = "findings";
inline constexpr std::string_view kCheckpoint = "checkpoint";
inline constexpr std::string_view kHypotheses = "hypotheses";
inline constexpr std::string_view kNoticeAck = "notice-ack";
inline constexpr std::string_view kNoticeReply = "notice-reply";
inline constexpr std::string_view kFindingDenied = "finding-denied";
inline constexpr std::string_view kAssessmentDenied = "assessment-denied";
inline constexpr std::string_view kCancelAssessment = "cancel-assessment";
}  // namespace operation

// Whether op is one of the fifteen operations.
bool knownOperation(std::string_view op);

// Whether key has the form Key gives (64 lower-case hex characters). The
// key becomes part of a path, so both sides refuse any other form before
// touching the file system.
bool validControlKey(std::string_view key);

// The agent's decision on one finding.
struct Feedback {
  std::string ReviewID;
  std::string LeadID;
  std::string Status;  // "fixed", "dismissed" or "deferred"
  std::string Reason;
  std::optional<bool> Agrees;  // null when the agent did not say
};

// One lead handed to the agent.
struct Finding {
  std::string Repository;
  std::string ReviewID;
  std::string URL;
  ferrowick::WorkspaceLead Lead;
  std::optional<Feedback> Disposition;  // the recorded decision
  // Handed over with a reply (Claude Code); never written.
  bool Delivered = false;
};

// What a client writes: one object, one line.
struct Request {
  std::optional<HypothesisResponse> Hypotheses;
  std::string AssessmentID;
  std::string AssessmentDenial;
  std::string Key;
  std::string Operation;
  std::string Directory;
  std::vector<Feedback> FindingFeedback;
  std::string NoticeID;
  int64_t NoticeRevision = 0;
};

// What the watcher writes back: one object, one line.
struct Response {
  bool ReviewPending = false;
  bool OtherReviewPending = false;
  std::vector<HypothesisRequest> HypothesisRequests;
  bool RepeatedStopHandoff = false;
  bool FindingHandoff = false;
  bool FindingStopFollowup = false;
  bool FindingToolDenied = false;
  std::optional<ConsentEvidence> Consent;
  bool Ready = false;
  std::string API;
  std::string Directory;
  std::vector<Result> Results;
  std::vector<Finding> Findings;
  std::vector<ferrowick::ClientNotice> Notices;
  std::string Error;
};

// The one line a request or a reply travels as: compact JSON, HTML-safe
// escaping, a final newline.
std::string EncodeLine(const Request& r);
std::string EncodeLine(const Response& r);

// Reads a request or a reply; unknown keys are ignored.
base::Status DecodeRequest(std::string_view text, Request& out);
base::Status DecodeResponse(std::string_view text, Response& out);

}  // namespace velmor::sessionwatch
