#include "sessionwatch/control_client.h"

namespace velmor::sessionwatch {

const base::Error& ErrForeignWatcher() {
  static const base::Error e = base::Error::Sentinel("watcher belongs to a different operating-system user");
  return e;
}

base::Status Call(const base::Context&, std::string_view, Request, Response&) { return base::Fail("not yet"); }

std::pair<bool, Response> Available(const base::Context&, std::string_view) { return {false, {}}; }

namespace control_client_cpp {
base::Status send(const base::Context& ctx, std::string_view key, Request r, Response& response) {
  return Call(ctx, key, std::move(r), response);
}
}  // namespace control_client_cpp

base::Status AddDirectory(const base::Context& ctx, std::string_view key, std::string directory, Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Operation = std::string(operation::kAdd), .Directory = std::move(directory)}, response);
}

base::Status SubmitFeedback(const base::Context& ctx, std::string_view key, std::vector<Feedback> feedback,
                            Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Operation = std::string(operation::kFeedback), .FindingFeedback = std::move(feedback)},
      response);
}

base::Status AcknowledgeNotice(const base::Context& ctx, std::string_view key, std::string noticeID, int64_t revision,
                               Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.Operation = std::string(operation::kNoticeAck),
                                          .NoticeID = std::move(noticeID),
                                          .NoticeRevision = revision},
                                  response);
}

base::Status RecordNoticeInReply(const base::Context& ctx, std::string_view key, std::string noticeID,
                                 int64_t revision, Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.Operation = std::string(operation::kNoticeReply),
                                          .NoticeID = std::move(noticeID),
                                          .NoticeRevision = revision},
                                  response);
}

base::Status SubmitHypotheses(const base::Context& ctx, std::string_view key, HypothesisResponse answer,
                              Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Hypotheses = std::move(answer), .Operation = std::string(operation::kHypotheses)}, response);
}

base::Status RecordAssessmentDenial(const base::Context& ctx, std::string_view key, std::string assessmentID,
                                    std::string denial, Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.AssessmentID = std::move(assessmentID),
                                          .AssessmentDenial = std::move(denial),
                                          .Operation = std::string(operation::kAssessmentDenied)},
                                  response);
}

}  // namespace velmor::sessionwatch
