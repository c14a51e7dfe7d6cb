/*
 * Answers workspace reviews with results computed from the submitted diff rather than by a real
 * reviewer. Starting a review scans the added lines for marker words and stores the leads; each
 * later read by its owner raises a poll count, and that count alone decides how finished the
 * review looks. Feedback is matched against lead ids recomputed from the review id and position.
 * Triage works apart from the stored reviews, on a diff sent whole or in hashed parts. Stored data
 * sits in one ReviewState behind one mutex.
 */
#include "standin/workspace_reviews.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/repositories.h"

namespace velmor::standin {

namespace {

struct StoredLead {
  std::string path;
  int64_t line = 0;
  std::string concern;
};

// The leads are fixed when the review starts; afterwards only polls changes. threshold is set only
// when scrutin is on.
struct StoredReview {
  std::string account;
  bool full = true;
  bool scrutin = true;
  bool anonymous = false;
  std::optional<int64_t> threshold;
  int polls = 0;
  std::string url;
  std::vector<StoredLead> leads;
};

struct TriageUpload {
  std::map<std::string, std::string> parts;  // by hash
};

// mu guards every member, so handlers hold it for as long as they use an iterator or reference
// into the maps.
struct ReviewState {
  std::mutex mu;
  std::map<std::string, StoredReview> reviews;
  std::map<std::string, std::string> feedback;  // lead id -> status
  std::vector<std::string> lifecycle;
  std::map<std::string, TriageUpload> triage;  // by review id + diff hash
  int counter = 0;
};

std::shared_ptr<ReviewState> reviewState(StandIn& s) { return s.State<ReviewState>(); }

// Empty means only that no token was sent. A token without an account gets a name made from its
// hash, so the same token finds its own reviews again and two different tokens stay apart.
std::string accountOf(StandIn& s, const RecordedRequest& req) {
  std::string token = req.BearerToken();
  if (token.empty()) return {};
  std::string acct = TokenAccount(s, token);
  return acct.empty() ? "anonymous:" + base::Sha256Hex(token) : acct;
}

// The markers the default reviewer looks for in added lines.
constexpr std::string_view kMarkers[] = {"TODO", "FIXME", "XXX", "HACK"};

bool wordAt(std::string_view line, size_t at, size_t len) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  return (at == 0 || !word(line[at - 1])) && (at + len >= line.size() || !word(line[at + len]));
}

std::string_view markerIn(std::string_view line) {
  for (std::string_view m : kMarkers) {
    for (size_t at = line.find(m); at != std::string_view::npos; at = line.find(m, at + 1)) {
      if (wordAt(line, at, m.size())) return m;
    }
  }
  return {};
}

// One lead per added line holding a marker word, in diff order: the path
// of the "+++ " line (or of the header), the new side's line number.
std::vector<StoredLead> leadsOf(std::string_view diff) {
  std::vector<StoredLead> leads;
  std::string path;
  int64_t line = 0;
  bool inHunk = false;
  size_t pos = 0;
  while (pos < diff.size()) {
    size_t end = diff.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then passes the size and the
    // loop stops.
    if (end == std::string_view::npos) end = diff.size();
    std::string_view l = diff.substr(pos, end - pos);
    pos = end + 1;
    if (l.starts_with("diff --git ")) {
      inHunk = false;
      // 11 is the length of "diff --git ". From "a/x.c b/x.c" the text after " b/" gives the path
      // x.c.
      std::string_view rest = l.substr(11);
      size_t space = rest.find(" b/");
      path = std::string(space == std::string_view::npos ? rest : rest.substr(space + 3));
      continue;
    }
    // Taken as a file header only outside a hunk, since inside one an added line whose text begins
    // with "++ " looks the same. A name without "b/", such as /dev/null, keeps the path from the
    // header.
    if (!inHunk && l.starts_with("+++ ")) {
      std::string_view name = l.substr(4);
      if (name.starts_with("b/")) path = std::string(name.substr(2));
      continue;
    }
    if (l.starts_with("@@ ")) {
      size_t plus = l.find(" +");
      // atoll stops at the first character that is not a digit, so "10,3 @@" gives 10.
      line = plus == std::string_view::npos ? 1 : std::atoll(std::string(l.substr(plus + 2)).c_str());
      inHunk = true;
      continue;
    }
    if (!inHunk) continue;
    if (l.starts_with("+")) {
      std::string_view text = l.substr(1);
      std::string_view marker = markerIn(text);
      if (!marker.empty()) {
        std::string shown = base::TrimSpace(text);
        // 77 bytes and three dots keep the shown text at 80 bytes at most.
        if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
        leads.push_back({path, line, fmt::format("{} left in an added line: {}", marker, shown)});
      }
      ++line;
    } else if (l.starts_with(" ")) {
      ++line;
    }
  }
  return leads;
}

// Reads after which the deep review is done (the Scrutin assessment is
// ready at the first).
constexpr int kDeepReads = 3;

// Renders the review from its poll count without changing it. With a deep review, 0 polls read as
// pending, 1 and 2 as running, and 3 or more as completed; without one, the first read already
// says completed.
base::JSON reviewJSON(const std::string& id, const StoredReview& r, bool results) {
  base::JSON j = base::JSON::object();
  if (r.threshold) j["scrutin_threshold"] = *r.threshold;
  j["url"] = r.url;
  if (r.anonymous) j["anonymous"] = true;
  j["scrutin_enabled"] = r.scrutin;
  j["id"] = id;
  bool deepDone = r.full && r.polls >= kDeepReads;
  if (r.polls == 0) {
    j["status"] = "pending";
  } else {
    j["status"] = (r.full ? deepDone : true) ? "completed" : "running";
  }
  if (r.scrutin && r.polls > 0) {
    base::JSON leads = base::JSON::array();
    for (size_t i = 0; i < r.leads.size(); ++i) {
      const StoredLead& l = r.leads[i];
      // The id depends on the lead's position, and feedback recomputes it the same way, so the
      // order of leads must not change after the start.
      leads.push_back(base::JSON{{"id", WorkspaceLeadID(id, i)},
                                 {"path", l.path},
                                 {"line", l.line},
                                 {"concern", l.concern},
                                 {"check", "Finish or remove the marked code."}});
    }
    j["early_assessment"] = base::JSON{{"status", "ready"}, {"leads", std::move(leads)}};
  } else {
    j["early_assessment"] = nullptr;
  }
  base::JSON full{{"enabled", r.full}, {"status", deepDone ? "completed" : r.polls > 0 ? "running" : "pending"}};
  // The result appears only when the caller asked for it; the status says completed either way.
  if (deepDone && results) {
    // The conclusion and summary follow the leads, while the findings are the same fixed texts for
    // each review.
    base::JSON result{{"conclusion", r.leads.empty() ? "approved" : "changes_requested"},
                      {"summary", r.leads.empty() ? "No problems found." : "Unfinished work in the change."}};
    result["findings"] = base::JSON::array();
    for (const auto& f : WorkspaceReviewFindings()) result["findings"].push_back(base::Parse(f).value());
    full["result"] = std::move(result);
  }
  j["full_review"] = std::move(full);
  return j;
}

// Checks the caller, the body and the snapshots before taking the lock, so a refused request uses
// up no review number and stores nothing.
Reply start(StandIn& s, const RecordedRequest& req) {
  std::string account = accountOf(s, req);
  if (account.empty()) return ErrorReply(401, "unauthorized", "login required");
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object()) return ErrorReply(400, "invalid_request", "body must be an object");
  std::string repo = body->value("repository_id", "");
  // Both snapshots must be complete; the error names the first one that is not.
  for (const char* key : {"snapshot_id", "base_snapshot_id"}) {
    if (!SnapshotComplete(s, repo, body->value(key, ""))) {
      return ErrorReply(409, "snapshot_incomplete", fmt::format("{} is not a complete snapshot", key));
    }
  }
  // A review over quick evidence names the full tree a background upload
  // was to complete; the service reviews that tree, so it must be there.
  if (std::string fullID = body->value("full_snapshot_id", ""); !fullID.empty() && !SnapshotComplete(s, repo, fullID)) {
    return ErrorReply(409, "snapshot_incomplete", "full_snapshot_id is not a complete snapshot");
  }
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  StoredReview r;
  r.account = account;
  // Relies on the prefix that accountOf puts before the token's hash.
  r.anonymous = account.starts_with("anonymous:");
  r.scrutin = body->value("scrutin", true);
  // Anonymous callers get Scrutin alone, whatever they asked.
  r.full = body->value("full_review", true) && !r.anonymous;
  if (r.scrutin) r.threshold = body->value("scrutin_threshold", int64_t{80});
  std::string diff = body->value("diff", "");
  r.leads = leadsOf(diff);
  int n = ++st->counter;
  std::string id = fmt::format("wr_{}", n);
  // The path must keep the shape of the page route registered below; the first review gets
  // .../workspace/wr_1/1.
  r.url = fmt::format("{}/review/standin/workspace/{}/{}", s.Origin(), id, n);
  st->reviews[id] = r;
  // polls is still 0 here, so the answer to a start says pending.
  return JSONReply(200, reviewJSON(id, r, false));
}

// Each successful read moves the review forward; a 404 does not. Polls goes up before rendering,
// so the first read already shows the early assessment and the third the finished deep review.
Reply get(StandIn& s, const RecordedRequest& req) {
  std::string account = accountOf(s, req);
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  auto it = st->reviews.find(req.Params.at("id"));
  if (it == st->reviews.end() || it->second.account != account) return ErrorReply(404, "not_found", "no such review");
  ++it->second.polls;
  auto q = req.Query.find("results");
  return JSONReply(200, reviewJSON(it->first, it->second, q != req.Query.end() && q->second == "full"));
}

// The review's page on the stand-in's own origin: a plain summary.
Reply page(StandIn& s, const RecordedRequest& req) {
  // Reading the page leaves polls alone, so opening it does not move the review forward.
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  auto it = st->reviews.find(req.Params.at("id"));
  if (it == st->reviews.end()) return Reply::Status(404);
  std::string text = fmt::format("Velmor stand-in review {}\n\n", it->first);
  for (const StoredLead& l : it->second.leads) text += fmt::format("{}:{}: {}\n", l.path, l.line, l.concern);
  if (it->second.leads.empty()) text += "No areas found that need a closer look.\n";
  Reply r = Reply::Status(200);
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(text);
  return r;
}

// Records a status for a lead only if that lead belongs to the review in the path.
Reply feedback(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"agrees", Kind::kBool}, {"lead_id", Kind::kText, true}, {"reason", Kind::kText, true},
                           {"status", Kind::kText, true}},
                          &fail);
  if (!body) {
    // agrees may be null, which the member check does not take.
    auto parsed = base::Parse(req.Body);
    // The failure from the member check stands unless the body is an object whose agrees is null.
    if (!parsed || !parsed->is_object() || !(*parsed)["agrees"].is_null()) return fail;
    body = std::move(*parsed);
  }
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  const std::string& id = req.Params.at("id");
  auto it = st->reviews.find(id);
  bool known = false;
  // The end test sits in the loop condition, so an unknown review runs no rounds and gets the same
  // 404 as an unknown lead.
  for (size_t i = 0; it != st->reviews.end() && i < it->second.leads.size(); ++i) {
    known = known || TextMember(*body, "lead_id") == WorkspaceLeadID(id, i);
  }
  if (!known) return ErrorReply(404, "not_found", "no such lead");
  // Later feedback on the same lead replaces the earlier status.
  st->feedback[TextMember(*body, "lead_id")] = TextMember(*body, "status");
  return JSONReply(200, base::JSON{{"recorded", true}});
}

// Answers from the snapshot's state alone and records nothing; 202 only says that the request was
// accepted.
Reply prepare(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"base_snapshot_id", Kind::kText, true}, {"repository_id", Kind::kText, true},
                           {"review_id", Kind::kText, true}, {"snapshot_id", Kind::kText, true}},
                          &fail);
  if (!body) return fail;
  if (!SnapshotComplete(s, TextMember(*body, "repository_id"), TextMember(*body, "snapshot_id"))) {
    return ErrorReply(409, "snapshot_incomplete", "snapshot is not complete");
  }
  return JSONReply(202, base::JSON{{"accepted", true}});
}

Reply lifecycle(StandIn& s, const RecordedRequest& req) {
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  // The raw body is kept unparsed, in order of arrival, for WorkspaceLifecycleEvents to hand out.
  st->lifecycle.push_back(req.Body);
  return Reply::Status(204);
}

// Gives one area per "+++ b/" found. For "+++ b/a.c" the newline is at 9 and the prefix takes 6,
// leaving the 3 characters a.c. The id comes from the path's hash, so the same path gets the same
// id each time.
base::JSON areasOf(std::string_view diff) {
  base::JSON areas = base::JSON::array();
  size_t pos = 0;
  while ((pos = diff.find("+++ b/", pos)) != std::string_view::npos) {
    size_t end = diff.find('\n', pos);
    std::string path(diff.substr(pos + 6, end == std::string_view::npos ? std::string_view::npos : end - pos - 6));
    areas.push_back(base::JSON{{"id", base::Sha256Hex(path).substr(0, 16)},
                               {"path", path},
                               {"line", 1},
                               {"category", "correctness"},
                               {"question", "Is the change to " + path + " safe?"},
                               {"score", 0.5}});
    pos = end == std::string_view::npos ? diff.size() : end;
  }
  return areas;
}

// Without an action the whole diff is in the body and is answered at once. Otherwise the client
// sends "part" requests and then "complete", with the same review_id and diff_hash each time,
// since the two together form the key the parts are stored under.
Reply triage(StandIn& s, const RecordedRequest& req) {
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object()) return ErrorReply(400, "invalid_request", "body must be an object");
  std::string reviewID = body->value("review_id", "");
  std::string action = body->value("action", "");
  if (action.empty()) {
    std::string diff = body->value("diff", "");
    return JSONReply(200, base::JSON{{"areas", areasOf(diff)}, {"complete", true}, {"diff_hash", base::Sha256Hex(diff)}});
  }
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  std::string key = reviewID + "/" + body->value("diff_hash", "");
  if (action == "part") {
    auto data = base::Base64Decode(body->value("data", ""), base::Base64Variant::kStd);
    // The limit applies to the decoded bytes; exactly 32768 still passes.
    if (!data || data->size() > 32768) return ErrorReply(400, "invalid_request", "bad part");
    std::string hash = base::Sha256Hex(*data);
    if (hash != body->value("sha256", "")) return ErrorReply(400, "invalid_request", "part hash mismatch");
    // Stored by content hash, so parts may arrive in any order and sending one again changes
    // nothing.
    st->triage[key].parts[hash] = *data;
    return JSONReply(200, base::JSON{{"sha256", hash}, {"bytes", data->size()}});
  }
  if (action != "complete") return ErrorReply(400, "invalid_request", "unknown action");
  std::string diff;
  // The list in the request sets the order. With parts "ab" and "c", listing them that way gives
  // "abc"; the other way round gives "cab", whose hash differs.
  for (const auto& p : body->value("parts", base::JSON::array())) {
    auto it = st->triage[key].parts.find(p.value("sha256", ""));
    if (it == st->triage[key].parts.end()) return ErrorReply(400, "invalid_request", "unknown part");
    diff += it->second;
  }
  // A wrong hash still answers 200, but with complete false, no areas and the hash actually
  // computed. The parts stay stored, so the client can send complete again.
  bool ok = base::Sha256Hex(diff) == body->value("diff_hash", "");
  return JSONReply(200, base::JSON{{"areas", ok ? areasOf(diff) : base::JSON::array()},
                                   {"complete", ok},
                                   {"diff_hash", base::Sha256Hex(diff)}});
}

}  // namespace

// Each text must be valid JSON, because the callers parse it and take the value without a check.
std::vector<std::string> WorkspaceReviewFindings() {
  // Spelled the way the service writes them; clients keep the bytes.
  return {R"({"id":"f1","severity":"high","score":1.50,"title":"Unbounded copy <src>"})",
          R"({"id": "f2", "nested": {"list": [1, 2.0, "x"]}})"};
}

// Depends on nothing but its arguments, so a test can work out an id without asking the service.
// The first lead of wr_1 is the hash of "lead:wr_1:0".
std::string WorkspaceLeadID(const std::string& reviewID, size_t index) {
  return base::Sha256Hex(fmt::format("lead:{}:{}", reviewID, index));
}

std::vector<std::string> WorkspaceLifecycleEvents(StandIn& s) {
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  // The copy is made while the lock is held, so the caller can read it while more events arrive.
  return st->lifecycle;
}

// The handlers keep a reference to s, so s must outlive them.
void RegisterWorkspaceReviewRoutes(StandIn& s) {
  s.Handle("POST", "/v1/reviews/workspace", [&s](const RecordedRequest& r) { return start(s, r); });
  s.Handle("GET", "/v1/reviews/workspace/{id}", [&s](const RecordedRequest& r) { return get(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/{id}/feedback", [&s](const RecordedRequest& r) { return feedback(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/lifecycle", [&s](const RecordedRequest& r) { return lifecycle(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/triage", [&s](const RecordedRequest& r) { return triage(s, r); });
  s.Handle("POST", "/v1/repositories/prepare", [&s](const RecordedRequest& r) { return prepare(s, r); });
  s.HandleOrigin("GET", "/review/standin/workspace/{id}/{n}", [&s](const RecordedRequest& r) { return page(s, r); });
}

}  // namespace velmor::standin
