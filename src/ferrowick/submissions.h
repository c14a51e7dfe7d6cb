// The older review submissions: a snapshot announced by digest, uploaded
// in one piece, finalized, and later read back with its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/workspace.h"
#include "sourcesnapshot/capture_json.h"

namespace velmor::ferrowick {

struct ReviewSubmissionRequest {
  std::string Project;
  std::string IdempotencyKey;
  std::string Digest;
  sourcesnapshot::SourceMetadata Source;
};

struct ReviewSubmission {
  std::string ID;
  std::string Status;
  std::string Digest;
  std::string TreeHashVersion;
  std::string BaseTreeHash;
  std::string TargetTreeHash;
  std::optional<sourcesnapshot::SourceMetadata> Source;
};

struct ReviewStatus {
  ReviewSubmission Submission;
  std::optional<ReviewResult> Result;
  std::string Error;
};

template <class V, base::RecordOf<ReviewSubmissionRequest> R>
void JSONFields(V& v, R& r) {
  v("project", r.Project);
  v("idempotencyKey", r.IdempotencyKey);
  v("digest", r.Digest);
  v("source", r.Source);
}

template <class V, base::RecordOf<ReviewSubmission> R>
void JSONFields(V& v, R& s) {
  v("id", s.ID);
  v("status", s.Status);
  v("digest", s.Digest);
  v("treeHashVersion", s.TreeHashVersion, base::kOmitEmpty);
  v("baseTreeHash", s.BaseTreeHash, base::kOmitEmpty);
  v("targetTreeHash", s.TargetTreeHash, base::kOmitEmpty);
  v("source", s.Source, base::kOmitEmpty);
}

// The submission's members, then the result and the error when present.
base::JSON ToJSON(const ReviewStatus& s);

// POST /v1/reviews/submissions; the answer must name an id and echo the digest.
base::Result<ReviewSubmission> CreateReviewSubmission(const Client& c, const base::Context& ctx,
                                                      std::string_view token, const ReviewSubmissionRequest& req);
// PUT /v1/reviews/submissions/{id}/snapshot with the snapshot bytes.
base::Status UploadReviewSnapshot(const Client& c, const base::Context& ctx, std::string_view token,
                                  std::string_view id, std::string snapshot);
// POST /v1/reviews/submissions/{id}/finalize.
base::Result<ReviewSubmission> FinalizeReviewSubmission(const Client& c, const base::Context& ctx,
                                                        std::string_view token, std::string_view id);
// GET /v1/reviews/submissions/{id}; only status 200 is success.
base::Result<ReviewStatus> GetReview(const Client& c, const base::Context& ctx, std::string_view token,
                                     std::string_view id);

}  // namespace velmor::ferrowick
