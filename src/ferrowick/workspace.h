// Workspace reviews: the service reviews two uploaded trees of one
// repository (a base and a current snapshot). These are the records the
// review command, the watch loop, the session watcher and the managed
// tasks build and read, and the calls that start a review, read it,
// answer one of its leads, prepare a tree and report lifecycle events.
//
//   WorkspaceSubmission sub{.RepositoryID = tree.RepositoryID, ...};
//   auto review = StartWorkspace(client, ctx, token, sub);
//   auto state = GetWorkspace(client, ctx, token, review->ID);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/notices.h"
#include "ferrowick/notices_json.h"
#include "sourcesnapshot/capture_json.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::ferrowick {

// Whether id names a review, repository, snapshot or pack session: 1 to
// 128 ASCII letters, digits, "-" and "_".
bool workspaceID(std::string_view id);

struct WorkspaceHypothesis {
  std::string Path;
  int64_t Line = 0;
  std::string Hypothesis;
  std::string Check;
};

struct WorkspaceUserRequest {
  std::string Prompt;
  std::string SessionID;
  std::string TurnID;
};

struct WorkspaceSubmission {
  std::map<std::string, base::JSON> AgentHandoff;
  std::string FullSnapshotID;
  std::string FullBaseSnapshotID;
  bool EvidenceContext = false;
  bool AgentAssessmentComplete = false;
  std::optional<sourcesnapshot::GitIdentity> GitIdentity;
  std::optional<int64_t> ScrutinThreshold;
  std::string ReviewScope;
  std::optional<bool> Scrutin;
  std::optional<bool> FullReview;
  // nullopt is sent as null; an empty list as [].
  std::optional<std::vector<WorkspaceHypothesis>> Hypotheses;
  std::string AgentDiff;
  std::optional<WorkspaceUserRequest> UserRequest;
  std::string RepositoryID;
  std::string SnapshotID;
  std::string BaseSnapshotID;
  std::string ReviewID;
  std::string GroupID;
  int64_t Revision = 0;
  std::string Repository;
  std::string Branch;
  std::string Diff;
  bool Continuity = false;
  std::map<std::string, std::string> Client;
  std::optional<base::JSON> PromptProvenance;
};

struct WorkspaceLead {
  std::string ID;
  std::string Path;
  int64_t Line = 0;
  std::string Concern;
  std::string Check;
};

struct WorkspaceAssessment {
  std::string Status;
  std::string FailureCode;
  std::string Stage;
  std::vector<WorkspaceLead> Leads;
};

// A review's result; the findings and code contexts are kept as the exact
// JSON text the service sent.
struct ReviewResult {
  std::string SnapshotDigest;
  std::string Conclusion;
  std::string Summary;
  std::vector<std::string> Findings;
  std::vector<std::string> CoverageGaps;
  std::optional<std::string> CodeContexts;
};

struct WorkspaceFullReview {
  bool Enabled = false;
  std::string Status;
  std::optional<ReviewResult> Result;
};

struct WorkspaceUpgrade {
  std::string URL;
  std::string Message;
};

struct WorkspaceReview {
  std::vector<ClientNotice> Notices;
  std::optional<int64_t> ScrutinThreshold;
  std::string URL;
  bool Anonymous = false;
  std::optional<WorkspaceUpgrade> Upgrade;
  std::optional<bool> ScrutinEnabled;
  std::string ID;
  std::string Status;
  std::optional<WorkspaceAssessment> Early;
  std::string Error;
  std::optional<WorkspaceFullReview> Full;
};

template <class V, base::RecordOf<WorkspaceHypothesis> R>
void JSONFields(V& v, R& h) {
  v("path", h.Path);
  v("line", h.Line);
  v("hypothesis", h.Hypothesis);
  v("check", h.Check);
}

template <class V, base::RecordOf<WorkspaceUserRequest> R>
void JSONFields(V& v, R& u) {
  v("prompt", u.Prompt);
  v("session_id", u.SessionID);
  v("turn_id", u.TurnID);
}

// The request body of a submission, members in the service's order.
template <class V, base::RecordOf<WorkspaceSubmission> R>
void JSONFields(V& v, R& s) {
  v("agent_handoff", s.AgentHandoff, base::kOmitEmpty);
  v("full_snapshot_id", s.FullSnapshotID, base::kOmitEmpty);
  v("full_base_snapshot_id", s.FullBaseSnapshotID, base::kOmitEmpty);
  v("evidence_context", s.EvidenceContext, base::kOmitEmpty);
  v("agent_assessment_complete", s.AgentAssessmentComplete, base::kOmitEmpty);
  v("git_identity", s.GitIdentity, base::kOmitEmpty);
  v("scrutin_threshold", s.ScrutinThreshold, base::kOmitEmpty);
  v("review_scope", s.ReviewScope, base::kOmitEmpty);
  v("scrutin", s.Scrutin, base::kOmitEmpty);
  v("full_review", s.FullReview, base::kOmitEmpty);
  v("hypotheses", s.Hypotheses);
  v("agent_diff", s.AgentDiff, base::kOmitEmpty);
  v("user_request", s.UserRequest, base::kOmitEmpty);
  v("repository_id", s.RepositoryID);
  v("snapshot_id", s.SnapshotID);
  v("base_snapshot_id", s.BaseSnapshotID);
  v("review_id", s.ReviewID);
  v("review_group_id", s.GroupID);
  v("revision", s.Revision);
  v("repository", s.Repository);
  v("branch", s.Branch);
  v("diff", s.Diff);
  v("review_continuity", s.Continuity);
  v("client", s.Client);
  v("prompt_provenance", s.PromptProvenance, base::kOmitEmpty);
}

template <class V, base::RecordOf<WorkspaceLead> R>
void JSONFields(V& v, R& l) {
  v("id", l.ID);
  v("path", l.Path);
  v("line", l.Line);
  v("concern", l.Concern);
  v("check", l.Check);
}

template <class V, base::RecordOf<WorkspaceAssessment> R>
void JSONFields(V& v, R& a) {
  v("status", a.Status);
  v("failure_code", a.FailureCode, base::kOmitEmpty);
  v("stage", a.Stage, base::kOmitEmpty);
  v("leads", a.Leads);
}

// A review's result has hooks only: its findings and code contexts travel
// as the exact text the service sent. The findings are only type-checked
// here; decodeReviewResult keeps their text.
base::Status DecodeJSON(base::ObjectReader& r, ReviewResult& v);
base::JSON ToJSON(const ReviewResult& r);

template <class V, base::RecordOf<WorkspaceFullReview> R>
void JSONFields(V& v, R& f) {
  v("enabled", f.Enabled);
  v("status", f.Status);
  v("result", f.Result, base::kOmitEmpty);
}

template <class V, base::RecordOf<WorkspaceUpgrade> R>
void JSONFields(V& v, R& u) {
  v("url", u.URL);
  v("message", u.Message);
}

// The JSON form of a review as the service writes it.
template <class V, base::RecordOf<WorkspaceReview> R>
void JSONFields(V& v, R& r) {
  v("notices", r.Notices, base::kOmitEmpty);
  v("scrutin_threshold", r.ScrutinThreshold, base::kOmitEmpty);
  v("url", r.URL, base::kOmitEmpty);
  v("anonymous", r.Anonymous, base::kOmitEmpty);
  v("upgrade", r.Upgrade, base::kOmitEmpty);
  v("scrutin_enabled", r.ScrutinEnabled, base::kOmitEmpty);
  v("id", r.ID);
  v("status", r.Status);
  v("early_assessment", r.Early);
  v("error", r.Error, base::kOmitEmpty);
  v("full_review", r.Full, base::kOmitEmpty);
}

// Decodes a review answer, keeping the findings' exact text.
base::Result<WorkspaceReview> decodeWorkspaceReview(std::string_view body);
// Decodes a result object's text (findings kept exact).
base::Result<ReviewResult> decodeReviewResult(std::string_view text);

// The review's page when it may be shown (see the string form).
std::string WorkspaceLink(std::string_view apiBaseURL, const WorkspaceReview& review);

// POST /v1/reviews/workspace?view=status; retried once without the deep
// review when the service refuses the evidence context, and for a valid
// review id after a transient failure, three POSTs at most.
base::Result<WorkspaceReview> StartWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                                             const WorkspaceSubmission& sub);
// GET /v1/reviews/workspace/{id}?view=status (&results=full).
base::Result<WorkspaceReview> GetWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                                           std::string_view id);
base::Result<WorkspaceReview> GetWorkspaceResults(const Client& c, const base::Context& ctx, std::string_view token,
                                                  std::string_view id);
// POST /v1/reviews/workspace/{id}/feedback; the lead id is 64 characters.
base::Status ReportWorkspaceLead(const Client& c, const base::Context& ctx, std::string_view token,
                                 std::string_view reviewID, std::string_view leadID, std::string_view status,
                                 std::string_view reason, std::optional<bool> agrees);
// POST /v1/repositories/prepare.
base::Status PrepareWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                              std::string_view repositoryID, std::string_view snapshotID,
                              std::string_view baseSnapshotID, std::string_view reviewID);
// POST /v1/reviews/workspace/lifecycle with the caller's event.
base::Status ReportWorkspaceLifecycle(const Client& c, const base::Context& ctx, std::string_view token,
                                      const base::JSON& event);

// A raw request with "Authorization: Bearer <token>" (even for an empty
// token) and an octet-stream body; a 2xx answer other than 204 is decoded
// into *answer (when given) from at most 1 MiB.
base::Status workspaceRequest(const Client& c, const base::Context& ctx, std::string_view token,
                              std::string method, std::string_view path, std::string body, std::string* answer);

// The snapshot id the service derives for a tree: Digest of the compact
// JSON {"repository":..., "files":[{path, sha256, size, mode}...]} with
// the files sorted by path and "<", ">", "&" left as they are.
std::string WorkspaceSnapshotID(std::string_view repository, const std::vector<sourcesnapshot::Entry>& entries,
                                const std::map<std::string, std::string>& contents);
// The same with the contents' sizes told by sizeOf (0 for an unknown hash),
// for trees whose contents are not all held in memory.
std::string WorkspaceSnapshotIDWithSizes(std::string_view repository,
                                         const std::vector<sourcesnapshot::Entry>& entries,
                                         const std::function<int64_t(const std::string& hash)>& sizeOf);

}  // namespace velmor::ferrowick
