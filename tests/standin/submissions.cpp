/*
 * Serves a submission through three steps held in one shared SubmissionState: create stores the
 * digest, upload checks the snapshot body against it, and finalize closes the submission. Four
 * handlers capture the same state and take its mutex before touching the map. The steps must run
 * in that order, since finalize refuses a submission without an accepted upload. A read only
 * reports; it never moves a submission forward.
 */
#include "standin/submissions.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/server.h"
#include "standin/workspace_reviews.h"

namespace velmor::standin {

namespace {

// The two flags hold the progress. uploaded is set once a body matched digest, and finalized is
// set only when uploaded already is. The account is never empty, because create refuses callers
// without one.
struct StoredSubmission {
  std::string account;
  std::string digest;
  base::JSON source;
  bool uploaded = false;
  bool finalized = false;
};

struct SubmissionState {
  std::mutex mu;
  std::map<std::string, StoredSubmission> subs;
  int counter = 0;
};

// Derives the status from the flags, testing finalized first because a finalized submission has
// uploaded set too. A null source is left out of the answer. Callers pass a copy or hold the
// mutex.
base::JSON submissionJSON(const std::string& id, const StoredSubmission& sub) {
  std::string status = sub.finalized ? "completed" : sub.uploaded ? "uploaded" : "awaiting_upload";
  base::JSON j{{"id", id}, {"status", status}, {"digest", sub.digest}};
  if (!sub.source.is_null()) j["source"] = sub.source;
  return j;
}

void registerSubmissions(StandIn& s) {
  auto st = s.State<SubmissionState>();
  auto account = [&s](const RecordedRequest& r) { return TokenAccount(s, r.BearerToken()); };
  s.Handle("POST", "/v1/reviews/submissions", [st, account](const RecordedRequest& r) {
    if (account(r).empty()) return ErrorReply(401, "unauthorized", "login required");
    Reply fail;
    auto body = CheckedBody(r,
                            {{"project", Kind::kText}, {"idempotencyKey", Kind::kText}, {"digest", Kind::kText, true},
                             {"source", Kind::kObject}},
                            &fail);
    if (!body) return fail;
    std::lock_guard lk(st->mu);
    std::string id = fmt::format("sub_{}", ++st->counter);
    // The braces fill the members in declaration order, so reordering StoredSubmission means
    // changing this line too.
    StoredSubmission sub{account(r), TextMember(*body, "digest"), body->value("source", base::JSON()), false, false};
    st->subs[id] = sub;
    return JSONReply(201, submissionJSON(id, sub));
  });
  s.Handle("PUT", "/v1/reviews/submissions/{id}/snapshot", [st, account](const RecordedRequest& r) {
    std::lock_guard lk(st->mu);
    auto it = st->subs.find(r.Params.at("id"));
    // Another account's submission answers the same 404 as an unknown id. A caller without an
    // account never matches, since no stored account is empty.
    if (it == st->subs.end() || it->second.account != account(r)) return ErrorReply(404, "not_found", "no submission");
    // The digest must be spelled exactly as Sha256Hex spells it, as this is a text comparison. A
    // mismatch leaves the flags alone, so the client can upload again.
    if (base::Sha256Hex(r.Body) != it->second.digest) return ErrorReply(400, "digest_mismatch", "snapshot digest differs");
    it->second.uploaded = true;
    return Reply::Status(204);
  });
  s.Handle("POST", "/v1/reviews/submissions/{id}/finalize", [st, account](const RecordedRequest& r) {
    std::lock_guard lk(st->mu);
    auto it = st->subs.find(r.Params.at("id"));
    if (it == st->subs.end() || it->second.account != account(r)) return ErrorReply(404, "not_found", "no submission");
    if (!it->second.uploaded) return ErrorReply(409, "snapshot_missing", "upload the snapshot first");
    it->second.finalized = true;
    return JSONReply(200, submissionJSON(it->first, it->second));
  });
  s.Handle("GET", "/v1/reviews/submissions/{id}", [st, account](const RecordedRequest& r) {
    std::lock_guard lk(st->mu);
    auto it = st->subs.find(r.Params.at("id"));
    if (it == st->subs.end() || it->second.account != account(r)) return ErrorReply(404, "not_found", "no submission");
    base::JSON j = submissionJSON(it->first, it->second);
    if (it->second.finalized) {
      base::JSON findings = base::JSON::array();
      // value() takes the parse result unchecked, which relies on each finding text being valid
      // JSON.
      for (const auto& f : WorkspaceReviewFindings()) findings.push_back(base::Parse(f).value());
      j["result"] = base::JSON{{"conclusion", "changes_requested"}, {"summary", "One problem found."},
                               {"findings", std::move(findings)}};
    }
    return JSONReply(200, j);
  });
}

}  // namespace

void RegisterSubmissionRoutes(StandIn& s) { registerSubmissions(s); }

}  // namespace velmor::standin
