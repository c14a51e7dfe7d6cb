#include "standin/workspace_reviews.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/repositories.h"

namespace velmor::standin {

namespace {

struct StoredReview {
  std::string account;
  bool full = true;
  bool scrutin = true;
  int polls = 0;
};

struct TriageUpload {
  std::map<std::string, std::string> parts;  // by hash
};

struct ReviewState {
  std::mutex mu;
  std::map<std::string, StoredReview> reviews;
  std::map<std::string, std::string> feedback;  // lead id -> status
  std::vector<std::string> lifecycle;
  std::map<std::string, TriageUpload> triage;  // by review id + diff hash
  int counter = 0;
};

std::shared_ptr<ReviewState> reviewState(StandIn& s) { return s.State<ReviewState>(); }

std::string accountOf(StandIn& s, const RecordedRequest& req) {
  std::string token = req.BearerToken();
  if (token.empty()) return {};
  std::string acct = TokenAccount(s, token);
  return acct.empty() ? "anonymous:" + base::Sha256Hex(token) : acct;
}

base::JSON reviewJSON(const std::string& id, const StoredReview& r, bool results) {
  base::JSON j{{"id", id}, {"scrutin_enabled", r.scrutin}};
  j["url"] = "https://velmor.dev/reviews/" + id;
  if (r.polls == 0) {
    j["status"] = "pending";
    j["early_assessment"] = nullptr;
  } else {
    j["status"] = r.polls >= 2 ? "completed" : "running";
    base::JSON lead{{"id", WorkspaceLeadID(id)},
                    {"path", "src/app.c"},
                    {"line", 12},
                    {"concern", "buffer may overflow"},
                    {"check", "bound the copy"}};
    j["early_assessment"] = base::JSON{{"status", "ready"}, {"leads", base::JSON::array({lead})}};
  }
  base::JSON full{{"enabled", r.full}, {"status", r.polls >= 2 && r.full ? "completed" : "pending"}};
  if (r.full && r.polls >= 2 && results) {
    base::JSON result{{"conclusion", "changes_requested"}, {"summary", "One problem found."}};
    result["findings"] = base::JSON::array();
    for (const auto& f : WorkspaceReviewFindings()) result["findings"].push_back(base::Parse(f).value());
    full["result"] = std::move(result);
  }
  j["full_review"] = std::move(full);
  return j;
}

Reply start(StandIn& s, const RecordedRequest& req) {
  std::string account = accountOf(s, req);
  if (account.empty()) return ErrorReply(401, "unauthorized", "login required");
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object()) return ErrorReply(400, "invalid_request", "body must be an object");
  std::string repo = body->value("repository_id", "");
  for (const char* key : {"snapshot_id", "base_snapshot_id"}) {
    if (!SnapshotComplete(s, repo, body->value(key, ""))) {
      return ErrorReply(409, "snapshot_incomplete", fmt::format("{} is not a complete snapshot", key));
    }
  }
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  StoredReview r{account, body->value("full_review", true), body->value("scrutin", true), 0};
  std::string id = fmt::format("wr_{}", ++st->counter);
  st->reviews[id] = r;
  return JSONReply(200, reviewJSON(id, r, false));
}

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

Reply feedback(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"agrees", Kind::kBool}, {"lead_id", Kind::kText, true}, {"reason", Kind::kText, true},
                           {"status", Kind::kText, true}},
                          &fail);
  if (!body) {
    // agrees may be null, which the member check does not take.
    auto parsed = base::Parse(req.Body);
    if (!parsed || !parsed->is_object() || !(*parsed)["agrees"].is_null()) return fail;
    body = std::move(*parsed);
  }
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  const std::string& id = req.Params.at("id");
  if (!st->reviews.contains(id) || TextMember(*body, "lead_id") != WorkspaceLeadID(id)) {
    return ErrorReply(404, "not_found", "no such lead");
  }
  st->feedback[TextMember(*body, "lead_id")] = TextMember(*body, "status");
  return JSONReply(200, base::JSON{{"recorded", true}});
}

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
  st->lifecycle.push_back(req.Body);
  return Reply::Status(204);
}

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
    if (!data || data->size() > 32768) return ErrorReply(400, "invalid_request", "bad part");
    std::string hash = base::Sha256Hex(*data);
    if (hash != body->value("sha256", "")) return ErrorReply(400, "invalid_request", "part hash mismatch");
    st->triage[key].parts[hash] = *data;
    return JSONReply(200, base::JSON{{"sha256", hash}, {"bytes", data->size()}});
  }
  if (action != "complete") return ErrorReply(400, "invalid_request", "unknown action");
  std::string diff;
  for (const auto& p : body->value("parts", base::JSON::array())) {
    auto it = st->triage[key].parts.find(p.value("sha256", ""));
    if (it == st->triage[key].parts.end()) return ErrorReply(400, "invalid_request", "unknown part");
    diff += it->second;
  }
  bool ok = base::Sha256Hex(diff) == body->value("diff_hash", "");
  return JSONReply(200, base::JSON{{"areas", ok ? areasOf(diff) : base::JSON::array()},
                                   {"complete", ok},
                                   {"diff_hash", base::Sha256Hex(diff)}});
}

}  // namespace

std::vector<std::string> WorkspaceReviewFindings() {
  // Spelled the way the service writes them; clients keep the bytes.
  return {R"({"id":"f1","severity":"high","score":1.50,"title":"Unbounded copy <src>"})",
          R"({"id": "f2", "nested": {"list": [1, 2.0, "x"]}})"};
}

std::string WorkspaceLeadID(const std::string& reviewID) { return base::Sha256Hex("lead:" + reviewID); }

std::vector<std::string> WorkspaceLifecycleEvents(StandIn& s) {
  auto st = reviewState(s);
  std::lock_guard lk(st->mu);
  return st->lifecycle;
}

void RegisterWorkspaceReviewRoutes(StandIn& s) {
  s.Handle("POST", "/v1/reviews/workspace", [&s](const RecordedRequest& r) { return start(s, r); });
  s.Handle("GET", "/v1/reviews/workspace/{id}", [&s](const RecordedRequest& r) { return get(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/{id}/feedback", [&s](const RecordedRequest& r) { return feedback(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/lifecycle", [&s](const RecordedRequest& r) { return lifecycle(s, r); });
  s.Handle("POST", "/v1/reviews/workspace/triage", [&s](const RecordedRequest& r) { return triage(s, r); });
  s.Handle("POST", "/v1/repositories/prepare", [&s](const RecordedRequest& r) { return prepare(s, r); });
}

}  // namespace velmor::standin
