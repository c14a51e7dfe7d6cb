/*
 * Builds the workspace review requests, sends them through the client and decodes the answers.
 * Reviews are decoded in two passes: a normal JSON decode fills the fields, then the findings and
 * code contexts are cut from the original text, so their bytes survive unchanged. For this the
 * start and read calls fetch the answer as text, while the feedback, prepare and lifecycle calls
 * use the client's JSON post. The snapshot id functions make no request and hash a canonical
 * listing of a tree's files.
 */
#include "ferrowick/workspace.h"
#include "ferrowick/notices_json.h"

#include <algorithm>

#include "base/url.h"
#include "ferrowick/raw_json.h"
#include "ferrowick/response_error.h"
#include "ferrowick/workspace_link.h"
#include "sourcesnapshot/capture_json.h"

namespace velmor::ferrowick {

base::Status DecodeJSON(base::ObjectReader& r, ReviewResult& v) {
  r.Field("snapshotDigest", v.SnapshotDigest);
  r.Field("conclusion", v.Conclusion);
  r.Field("summary", v.Summary);
  std::vector<base::JSON> findings;
  r.Field("findings", findings);  // type check only; the text is taken raw
  r.Field("coverageGaps", v.CoverageGaps);
  // The empty string only marks that the member is present; keepRawResult replaces it with the
  // real text or clears it.
  if (r.Has("codeContexts")) v.CodeContexts = std::string();
  return r.Finish();
}

namespace {

// Fills the findings and code contexts of a decoded result with the exact
// text of the result object.
void keepRawResult(std::string_view resultText, ReviewResult& res) {
  // Relies on the decode having run first, since CodeContexts is looked up only when the decode
  // marked it as present. A member that is literally null, or not found in the text, ends up as
  // nullopt, the same as an absent one.
  res.Findings.clear();
  if (auto f = rawJSONMember(resultText, "findings")) {
    for (auto e : rawJSONElements(*f)) res.Findings.emplace_back(e);
  }
  if (res.CodeContexts) {
    auto cc = rawJSONMember(resultText, "codeContexts");
    if (cc && *cc != "null") {
      res.CodeContexts = std::string(*cc);
    } else {
      res.CodeContexts.reset();
    }
  }
}

// Text that does not parse becomes a default JSON value instead of an error, so one bad finding
// does not stop the whole result from being written.
base::JSON rawValue(std::string_view text) {
  auto v = base::Parse(text);
  return v ? std::move(*v) : base::JSON();
}

// postJSON keeping the answer's text, so that findings stay byte-exact.
base::Status postJSONText(const Client& c, const base::Context& ctx, std::string_view path, const base::JSON& body,
                          std::string_view token, std::string& answer) {
  // Checked before the request is built, so a base URL that fails validation is never sent the
  // token.
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  Request req = c.newRequest("POST", path, token);
  req.Body = base::Write(body);
  req.Headers.Set("Content-Type", "application/json");
  auto resp = c.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return base::Fail(responseError(*resp, token));
  // The size bound applies to successful answers only; an error status has already returned
  // through responseError.
  VELMOR_TRY(checkAnswerBound(*resp));
  answer = std::move(resp->Body);
  return base::Ok();
}

base::Error invalidReviewIdentity() { return base::Error::New("invalid workspace review identity"); }

base::Result<WorkspaceReview> getWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                                           std::string_view id, bool results) {
  // The id is validated before it becomes part of the path, so a malformed one fails without a
  // request.
  if (!workspaceID(id)) return base::Fail(invalidReviewIdentity());
  std::string path = "/v1/reviews/workspace/" + base::PathEscape(id) + "?view=status";
  if (results) path += "&results=full";
  std::string body;
  VELMOR_TRY(workspaceRequest(c, ctx, token, "GET", path, {}, &body));
  VELMOR_ASSIGN(WorkspaceReview review, decodeWorkspaceReview(body));
  // Guards against an answer that describes another review; the caller would otherwise go on with
  // the wrong state.
  if (review.ID != id) return base::Fail("workspace review identity changed");
  return review;
}

}  // namespace

bool workspaceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Explicit ASCII ranges keep the check independent of the locale, which isalnum would not be.
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
  });
}

// Parses the kept texts back into values, so key order and spacing may differ from what the
// service sent. Findings are written even when empty, as an array, while an empty digest, empty
// gaps and absent contexts are left out.
base::JSON ToJSON(const ReviewResult& r) {
  base::JSON j = base::JSON::object();
  if (!r.SnapshotDigest.empty()) j["snapshotDigest"] = r.SnapshotDigest;
  j["conclusion"] = r.Conclusion;
  j["summary"] = r.Summary;
  base::JSON f = base::JSON::array();
  for (const auto& raw : r.Findings) f.push_back(rawValue(raw));
  j["findings"] = std::move(f);
  if (!r.CoverageGaps.empty()) j["coverageGaps"] = r.CoverageGaps;
  if (r.CodeContexts) j["codeContexts"] = rawValue(*r.CodeContexts);
  return j;
}

// The text must be the result object alone: unlike decodeWorkspaceReview, this does not ask the
// parser to allow trailing data.
base::Result<ReviewResult> decodeReviewResult(std::string_view text) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(text));
  ReviewResult res;
  VELMOR_TRY(base::Decode(v, res));
  keepRawResult(text, res);
  return res;
}

base::Result<WorkspaceReview> decodeWorkspaceReview(std::string_view body) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(body, {.allow_trailing_data = true}));
  WorkspaceReview review;
  VELMOR_TRY(base::Decode(v, review));
  // The raw text is found by walking the same path in the body, full_review and then result, so a
  // member called findings elsewhere in the answer is not picked up by mistake.
  if (review.Full && review.Full->Result) {
    auto full = rawJSONMember(body, "full_review");
    auto result = full ? rawJSONMember(*full, "result") : std::nullopt;
    if (result) keepRawResult(*result, *review.Full->Result);
  }
  return review;
}

std::string WorkspaceLink(std::string_view apiBaseURL, const WorkspaceReview& review) {
  return WorkspaceLink(apiBaseURL, std::string_view(review.URL));
}

base::Status workspaceRequest(const Client& c, const base::Context& ctx, std::string_view token, std::string method,
                              std::string_view path, std::string body, std::string* answer) {
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  Request req = c.newRequest(std::move(method), path, {});
  // Set by hand, with no token given to newRequest, so the header is present even when the token
  // is empty.
  req.Headers.Set("Authorization", "Bearer " + std::string(token));
  req.Headers.Set("Content-Type", "application/octet-stream");
  // An empty body is still set for methods other than GET; a GET without one leaves the field
  // alone. The test reads req.Method because method has been moved from.
  if (!body.empty() || req.Method != "GET") req.Body = std::move(body);
  auto resp = c.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return base::Fail(responseError(*resp, token));
  // A 204 leaves *answer untouched, so a caller that must tell the cases apart should pass in an
  // empty string.
  if (answer != nullptr && resp->StatusCode != 204) {
    VELMOR_TRY(checkAnswerBound(*resp));
    *answer = std::move(resp->Body);
  }
  return base::Ok();
}

base::Result<WorkspaceReview> StartWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                                             const WorkspaceSubmission& sub) {
  base::JSON body = base::EncodeValue(sub);
  // A repeat sends the same review id and so names the same review. Without a valid id, a
  // transient failure ends the loop after that attempt.
  bool retryable = workspaceID(sub.ReviewID);
  // FullReview must be unset, not merely false: a caller who chose either value explicitly does
  // not get it changed by the fallback.
  bool evidenceFallback = sub.EvidenceContext && !sub.FullReview;
  base::Result<WorkspaceReview> last = base::Fail("workspace review not started");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string answer;
    base::Status st = postJSONText(c, ctx, "/v1/reviews/workspace?view=status", body, token, answer);
    if (st) {
      // A 2xx answer that does not decode, or has an invalid id, fails at once; the POST was
      // accepted and is not repeated.
      auto decoded = decodeWorkspaceReview(answer);
      if (!decoded) return base::Fail(decoded.error());
      if (!workspaceID(decoded->ID)) return base::Fail(invalidReviewIdentity());
      return decoded;
    }
    last = base::Fail(st.error());
    const base::Error& err = st.error();
    const auto* re = err.As<ResponseError>();
    if (evidenceFallback && re != nullptr && re->StatusCode == 400 && re->Code == "invalid_evidence_context") {
      // Cleared so the fallback runs once. It needs no valid review id, uses up one of the three
      // attempts, and the changed body stays in use for any later one.
      evidenceFallback = false;
      WorkspaceSubmission again = sub;
      again.FullReview = false;
      body = base::EncodeValue(again);
      continue;
    }
    // A deadline counts as transient here although retryableAPIError rejects it: a single request
    // may time out while the caller's context is still live. If that context itself has ended,
    // ctx.Done() stops the loop.
    bool transient = retryableAPIError(err) || err.Is(base::ErrDeadlineExceeded());
    if (!retryable || ctx.Done() || !transient) break;
  }
  return last;
}

base::Result<WorkspaceReview> GetWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                                           std::string_view id) {
  return getWorkspace(c, ctx, token, id, false);
}

base::Result<WorkspaceReview> GetWorkspaceResults(const Client& c, const base::Context& ctx, std::string_view token,
                                                  std::string_view id) {
  return getWorkspace(c, ctx, token, id, true);
}

base::Status ReportWorkspaceLead(const Client& c, const base::Context& ctx, std::string_view token,
                                 std::string_view reviewID, std::string_view leadID, std::string_view status,
                                 std::string_view reason, std::optional<bool> agrees) {
  // The lead id is checked for length only, not for its characters; it travels in the JSON body,
  // while the review id goes into the path.
  if (!workspaceID(reviewID) || leadID.size() != 64) return base::Fail("invalid feedback identity");
  base::JSON body = base::JSON::object();
  // An unstated opinion is sent as an explicit null, which keeps it distinct from false.
  body["agrees"] = agrees ? base::JSON(*agrees) : base::JSON(nullptr);
  body["lead_id"] = std::string(leadID);
  body["reason"] = std::string(reason);
  body["status"] = std::string(status);
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/reviews/workspace/" + base::PathEscape(reviewID) + "/feedback", body, token,
                        &answer));
  auto it = answer.is_object() ? answer.find("recorded") : answer.end();
  // A 2xx status is not enough: the answer must be an object whose "recorded" is the boolean true.
  // The object test comes first so that the iterator is not dereferenced for other kinds of value.
  if (!answer.is_object() || it == answer.end() || !it->is_boolean() || !it->get<bool>()) {
    return base::Fail("service did not confirm the finding response was recorded");
  }
  return base::Ok();
}

base::Status PrepareWorkspace(const Client& c, const base::Context& ctx, std::string_view token,
                              std::string_view repositoryID, std::string_view snapshotID,
                              std::string_view baseSnapshotID, std::string_view reviewID) {
  base::JSON body{{"base_snapshot_id", std::string(baseSnapshotID)},
                  {"repository_id", std::string(repositoryID)},
                  {"review_id", std::string(reviewID)},
                  {"snapshot_id", std::string(snapshotID)}};
  return c.postJSON(ctx, "/v1/repositories/prepare", body, token, nullptr);
}

base::Status ReportWorkspaceLifecycle(const Client& c, const base::Context& ctx, std::string_view token,
                                      const base::JSON& event) {
  return c.postJSON(ctx, "/v1/reviews/workspace/lifecycle", event, token, nullptr);
}

std::string WorkspaceSnapshotID(std::string_view repository, const std::vector<sourcesnapshot::Entry>& entries,
                                const std::map<std::string, std::string>& contents) {
  // Content missing from the map counts as size 0 and raises no error, so an incomplete map yields
  // a different id without any sign of it. Capturing by reference is fine because the callback is
  // used only during this call.
  return WorkspaceSnapshotIDWithSizes(repository, entries, [&contents](const std::string& hash) {
    auto it = contents.find(hash);
    return it == contents.end() ? int64_t{0} : static_cast<int64_t>(it->second.size());
  });
}

std::string WorkspaceSnapshotIDWithSizes(std::string_view repository,
                                         const std::vector<sourcesnapshot::Entry>& entries,
                                         const std::function<int64_t(const std::string& hash)>& sizeOf) {
  // Sorting pointers leaves the caller's vector in its order and avoids copying entries; they stay
  // valid because entries outlives the call.
  std::vector<const sourcesnapshot::Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // Paths compare byte by byte, so "B" sorts before "a". The id depends on this order; entries
  // with equal paths keep the order they came in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->Path < b->Path; });
  base::JSON files = base::JSON::array();
  for (const auto* e : sorted) {
    // Asked once for each entry, in path order, so a hash shared by two files is looked up twice.
    int64_t size = sizeOf(e->Hash);
    files.push_back(base::JSON{{"path", e->Path}, {"sha256", e->Hash}, {"size", size}, {"mode", e->Mode}});
  }
  base::JSON doc{{"repository", base::TrimSpace(repository)}, {"files", std::move(files)}};
  // The digest covers the exact serialized text, so any change in escaping, members or trimming
  // gives every tree a new id. With HTML escaping on, a path such as "a&b" would hash differently.
  return sourcesnapshot::Digest(base::Write(doc, {.escape_html = false}));
}

}  // namespace velmor::ferrowick
