/*
 * Takes a review submission through its life over HTTP. CreateReviewSubmission announces a digest
 * and yields the id, which UploadReviewSnapshot, FinalizeReviewSubmission and GetReview then use
 * to build their paths. Nothing is kept between the calls, so the caller holds the id and keeps
 * the order.
 */
#include "ferrowick/submissions.h"

#include "base/text.h"
#include "base/url.h"
#include "ferrowick/raw_json.h"
#include "ferrowick/response_error.h"
#include "sourcesnapshot/capture_json.h"

namespace velmor::ferrowick {

namespace {

std::string submissionPath(std::string_view id) { return "/v1/reviews/submissions/" + base::PathEscape(id); }

}  // namespace

base::JSON ToJSON(const ReviewStatus& s) {
  base::JSON j = base::EncodeValue(s.Submission);
  if (s.Result) j["result"] = ToJSON(*s.Result);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

base::Result<ReviewSubmission> CreateReviewSubmission(const Client& c, const base::Context& ctx,
                                                      std::string_view token, const ReviewSubmissionRequest& req) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/reviews/submissions", base::EncodeValue(req), token, &answer));
  ReviewSubmission sub;
  VELMOR_TRY(base::Decode(answer, sub));
  // The echoed digest ties the id to this snapshot; without the comparison the upload could go to
  // a submission for other content.
  if (sub.ID.empty() || sub.Digest != req.Digest) return base::Fail("invalid review submission response");
  return sub;
}

base::Status UploadReviewSnapshot(const Client& c, const base::Context& ctx, std::string_view token,
                                  std::string_view id, std::string snapshot) {
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  Request req = c.newRequest("PUT", submissionPath(id) + "/snapshot", {});
  // Set whatever the token holds, so an empty one still sends the header.
  req.Headers.Set("Authorization", "Bearer " + std::string(token));
  req.Headers.Set("Content-Type", "application/json");
  req.Body = std::move(snapshot);
  req.MaxBodyBytes = 1;  // the body of a success is not read
  VELMOR_ASSIGN(Response resp, c.Do(ctx, std::move(req)));
  if (resp.StatusCode < 200 || resp.StatusCode > 299) return base::Fail(responseError(resp, token));
  return base::Ok();
}

base::Result<ReviewSubmission> FinalizeReviewSubmission(const Client& c, const base::Context& ctx,
                                                        std::string_view token, std::string_view id) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, submissionPath(id) + "/finalize", base::JSON::object(), token, &answer));
  ReviewSubmission sub;
  VELMOR_TRY(base::Decode(answer, sub));
  return sub;
}

base::Result<ReviewStatus> GetReview(const Client& c, const base::Context& ctx, std::string_view token,
                                     std::string_view id) {
  // The id becomes one path segment. A dot pair has nothing to escape and could resolve to the
  // parent path, so it is refused before any request; an id of spaces trims to empty and fails
  // too.
  if (base::TrimSpace(id).empty() || id.find_first_of("/\\?#") != std::string_view::npos || id == "." ||
      id == "..") {
    return base::Fail("invalid review ID");
  }
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  Request req = c.newRequest("GET", submissionPath(id), {});
  req.Headers.Set("Authorization", "Bearer " + std::string(token));
  req.Headers.Set("Accept", "application/json");
  VELMOR_ASSIGN(Response resp, c.Do(ctx, std::move(req)));
  if (resp.StatusCode != 200) return base::Fail(responseError(resp, token));
  VELMOR_ASSIGN(JSONValue answer, decodeLimited(resp));
  ReviewStatus status;
  VELMOR_TRY(base::Decode(answer, status.Submission));
  // A second pass over the same object, for the two members that ReviewSubmission does not
  // declare.
  base::ObjectReader r(answer);
  r.Field("result", status.Result);
  r.Field("error", status.Error);
  VELMOR_TRY(r.Finish());
  if (status.Result) {
    // The result is decoded again from its raw text in the response, and that replaces the first
    // decoding; without a raw member the first one stays.
    if (auto raw = rawJSONMember(resp.Body, "result")) {
      VELMOR_ASSIGN(status.Result, decodeReviewResult(*raw));
    }
  }
  // An answer for another id, or one without a status, is refused even if it decoded well.
  if (status.Submission.ID != id || status.Submission.Status.empty()) {
    return base::Fail("invalid review status response");
  }
  return status;
}

}  // namespace velmor::ferrowick
