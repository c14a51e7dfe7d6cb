/*
 * Answers two token-protected routes from one mutex-guarded vector: a paged list of a project's
 * findings and the Markdown of a single finding, looked up by full or shortened ID. AddFinding
 * appends to the same vector, so list order is insertion order with the two demo findings first.
 */
#include "standin/findings.h"

#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/server.h"

namespace velmor::standin {

namespace {

struct FindingsState {
  FindingsState() {
    auto ids = DemoFindingIDs();
    findings.push_back(StoredFinding{ids[0], "demo", "github.com/standin/demo", 12, "standin/null-deref",
                                     "# Possible null dereference\n\n`user` may be null in `greet`.\n"});
    findings.push_back(StoredFinding{ids[1], "demo", "github.com/standin/demo", 14, "standin/sql-injection",
                                     "# Query built from input\n\nThe search term reaches the query unescaped.\n"});
  }
  std::mutex mu;
  std::vector<StoredFinding> findings;
};

std::shared_ptr<FindingsState> findingsState(StandIn& s) { return s.State<FindingsState>(); }

// The content type is set after Reply::JSON, replacing the one chosen there.
Reply markdown(int status, std::string body) {
  Reply r = Reply::JSON(status, std::move(body));
  r.ContentType = "text/markdown; charset=utf-8";
  return r;
}

// A pagination value: a decimal integer within [lo, hi].
bool decimalIn(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  // Nine digits keep strtoll far from overflow and still admit the largest offset, 100000000.
  // Empty text fails, which makes limit and offset required parameters.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoll(text.c_str(), nullptr, 10);
  return out >= lo && out <= hi;
}

Reply list(StandIn& s, const RecordedRequest& req) {
  if (TokenAccount(s, req.BearerToken()).empty()) return ErrorReply(401, "unauthorized", "login required");
  auto get = [&](const char* k) {
    auto it = req.Query.find(k);
    return it == req.Query.end() ? std::string() : it->second;
  };
  int64_t limit = 0, offset = 0;
  if (!decimalIn(get("limit"), 1, 200, limit) || !decimalIn(get("offset"), 0, 100000000, offset)) {
    return ErrorReply(400, "invalid_request", "limit must be 1 to 200 and offset not negative");
  }
  std::string project = get("project");
  auto st = findingsState(s);
  std::lock_guard lk(st->mu);
  // The pointers lead into st->findings and hold only while the lock does, since a push_back in
  // AddFinding may move the elements.
  std::vector<const StoredFinding*> matches;
  for (const auto& f : st->findings) {
    if (f.Project == project) matches.push_back(&f);
  }
  // Tested before paging: an unknown project gives 404, while an offset past the end of a known
  // one gives 200 with an empty list.
  if (matches.empty()) return ErrorReply(404, "not_found", "unknown project");
  base::JSON items = base::JSON::array();
  // With three matches, offset 1 and limit 2 return the second and third.
  for (size_t i = static_cast<size_t>(offset); i < matches.size() && items.size() < static_cast<size_t>(limit); ++i) {
    const StoredFinding& f = *matches[i];
    items.push_back(base::JSON{{"id", f.ID},
                               {"repository", f.Repository},
                               {"pull_request", f.PullRequest},
                               {"ziruvovod", f.Ziruvovod}});
  }
  return JSONReply(200, base::JSON{{"findings", std::move(items)}});
}

Reply detail(StandIn& s, const RecordedRequest& req) {
  if (TokenAccount(s, req.BearerToken()).empty()) return ErrorReply(401, "unauthorized", "login required");
  const std::string& id = req.Params.at("id");
  auto pit = req.Query.find("project");
  std::string project = pit == req.Query.end() ? std::string() : pit->second;
  // A full ID is 64 digits and can stand alone; a shorter prefix is searched only within a
  // project.
  if (id.size() < 64 && project.empty()) return ErrorReply(400, "invalid_request", "short IDs need a project");
  auto st = findingsState(s);
  std::lock_guard lk(st->mu);
  const StoredFinding* found = nullptr;
  for (const auto& f : st->findings) {
    // A project given along with a full ID still filters, so the wrong project ends in 404.
    if (!f.ID.starts_with(id) || (!project.empty() && f.Project != project)) continue;
    // The loop runs on after the first match to notice a second one, instead of returning
    // whichever was stored first.
    if (found != nullptr) return ErrorReply(409, "ambiguous", "the short ID matches several findings");
    found = &f;
  }
  if (found == nullptr) return ErrorReply(404, "not_found", "no such finding");
  return markdown(200, found->Markdown);
}

}  // namespace

std::vector<std::string> DemoFindingIDs() {
  // Hashes of fixed strings are the same in every run, and FindingsState assigns them to its demo
  // findings in this order.
  return {base::Sha256Hex("velmor stand-in finding 1"), base::Sha256Hex("velmor stand-in finding 2")};
}

void AddFinding(StandIn& s, StoredFinding f) {
  auto st = findingsState(s);
  std::lock_guard lk(st->mu);
  st->findings.push_back(std::move(f));
}

void RegisterFindingRoutes(StandIn& s) {
  s.Handle("GET", "/v1/findings", [&s](const RecordedRequest& r) { return list(s, r); });
  s.Handle("GET", "/v1/findings/{id}/detail", [&s](const RecordedRequest& r) { return detail(s, r); });
}

}  // namespace velmor::standin
