/*
 * Answers the setup endpoints: notices, setup grants and their browser pages, installation and
 * doctor reports, and the signing root. A managed grant is stored under its request identifier,
 * may be decided on the page, and gives its result to a poll that proves the code verifier. A
 * consent grant is stored under a generated id and is used up by the decision step, which
 * redirects to the program's callback. All handlers and setters share one SetupState per server,
 * guarded by its own mutex.
 */
#include "standin/setup.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/server.h"

namespace velmor::standin {

namespace {

// Holds its own copy of the flow, taken when the grant is created, so a later SetManagedSetupFlow
// does not change how this grant's polls are answered.
struct ManagedGrant {
  std::string challenge;
  ManagedSetupFlow flow;
  // Counts the pending answers given, not every poll.
  int polls = 0;
  // What a browser chose on the page, for flows that await it.
  std::optional<ManagedSetupOutcome> decided;
};

// What the decision step needs later: where to send the browser, and the challenge that an
// authorization code is issued for.
struct ConsentGrant {
  std::string callback;
  std::string challenge;
};

struct SetupState {
  std::mutex mu;
  std::string notices = R"({"notice_schema":1,"notices":[]})";
  bool activationReporting = true;
  int activationReportingVersion = 2;
  ManagedSetupFlow managedFlow;
  // Keyed by the client's request identifier, while consent below is keyed by the generated
  // "grant_N" id.
  std::map<std::string, ManagedGrant> managed;
  std::map<std::string, ConsentGrant> consent;
  ConsentDecision decision;
  std::string rootKeyID = "standin-root-1";
  // Derived from a fixed text, so the default is the same 32 bytes in every run until
  // SetSigningRoot replaces it.
  std::string rootPublicKey =
      base::Base64Encode(base::Sha256("velmor stand-in signing root"), base::Base64Variant::kStd);
  // Shared by grants and doctor reports, so their numbers interleave: grant_1 may be followed by
  // rpt_000002.
  int sequence = 0;
};

// Callers must lock mu themselves before they touch the fields.
std::shared_ptr<SetupState> setupState(StandIn& s) { return s.State<SetupState>(); }

Reply unauthorized() { return ErrorReply(401, "unauthorized", "unknown or revoked token"); }

Reply notices(StandIn& s, const RecordedRequest&) {
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  // The text goes out exactly as set, without being parsed, and this endpoint asks for no token.
  return Reply::JSON(200, st->notices);
}

// Both kinds of grant share the endpoint: a managed review task's carries
// its request identifier, the upload consent's carries the consent record.
Reply createGrant(StandIn& s, const RecordedRequest& req) {
  if (!TokenAcceptable(s, req.BearerToken())) return unauthorized();
  Reply fail;
  auto parsed = base::Parse(req.Body);
  if (!parsed || !parsed->is_object()) return ErrorReply(400, "invalid_json", "body must be a JSON object");
  // The mere presence of "request" selects the managed kind, whatever its value.
  bool managed = parsed->contains("request");
  std::optional<base::JSON> body;
  if (managed) {
    body = CheckedBody(req,
                       {{"resumable", Kind::kBool, true},
                        {"anonymousAllowed", Kind::kBool},
                        {"portableState", Kind::kBool},
                        {"request", Kind::kText, true},
                        {"codeChallenge", Kind::kText, true},
                        {"callback", Kind::kText, true},
                        {"profile", Kind::kText, true},
                        {"api", Kind::kText, true},
                        {"allRepositories", Kind::kBool, true},
                        {"repositories", Kind::kList, true},
                        {"agents", Kind::kList, true}},
                       &fail);
    if (!body) return fail;
  } else {
    body = std::move(*parsed);
    // For consent just these two members are checked; others are ignored.
    if (TextMember(*body, "callback").empty() || TextMember(*body, "codeChallenge").empty()) {
      return ErrorReply(400, "invalid_request", "callback and codeChallenge are required");
    }
  }

  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  // The number is taken before the conflict check, so a refused managed request uses one up as
  // well.
  std::string id = fmt::format("grant_{}", ++st->sequence);
  if (managed) {
    std::string request = TextMember(*body, "request");
    // The same request may ask again (to allow anonymous approval, say)
    // under its own challenge; the user's page stays the same.
    auto known = st->managed.find(request);
    // If r1 was created with challenge A, asking again with A passes and asking with B gives 409,
    // so another program cannot take over the request.
    if (request.empty() || (known != st->managed.end() && known->second.challenge != TextMember(*body, "codeChallenge"))) {
      return ErrorReply(409, "idempotency_conflict", "request identifier empty or already used");
    }
    // A repeated request keeps the existing grant, with its poll count and any decision already
    // made in the browser.
    if (known == st->managed.end()) {
      st->managed[request] = ManagedGrant{TextMember(*body, "codeChallenge"), st->managedFlow, 0};
    }
  } else {
    // The id is new each time, so repeated consent requests do not conflict and each can be
    // decided separately.
    st->consent[id] = ConsentGrant{TextMember(*body, "callback"), TextMember(*body, "codeChallenge")};
  }
  base::JSON j = base::JSON::object();
  j["url"] = s.Origin() + "/cli/setup#grant=" + id;
  if (managed) {
    std::string request = TextMember(*body, "request");
    // The address comes from the flow set now, not from the grant's copy. A custom PageURL may
    // contain {origin} and {request}, or neither.
    std::string url = st->managedFlow.PageURL.empty() ? s.Origin() + "/cli/setup#request={request}"
                                                       : st->managedFlow.PageURL;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{origin}", s.Origin()}, {"{request}", request}}) {
      // The search resumes behind the inserted text, so a value that contains its own placeholder
      // is not expanded again without end.
      for (auto at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size())) {
        url.replace(at, key.size(), value);
      }
    }
    j["url"] = url;
  }
  j["expiresIn"] = 600;
  j["activationReporting"] = st->activationReporting;
  j["activationReportingVersion"] = st->activationReportingVersion;
  return JSONReply(200, j);
}

Reply pollGrant(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body =
      CheckedBody(req, {{"request", Kind::kText, true}, {"codeVerifier", Kind::kText, true}}, &fail);
  if (!body) return fail;
  // The code verifier is what proves the right to poll, so a bearer token here is refused as a
  // client mistake.
  if (!req.BearerToken().empty()) return ErrorReply(400, "invalid_request", "the poll takes no credential");
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  auto it = st->managed.find(TextMember(*body, "request"));
  if (it == st->managed.end()) return ErrorReply(404, "not_found", "unknown setup request");
  ManagedGrant& g = it->second;
  std::string verifier = TextMember(*body, "codeVerifier");
  // The challenge must be the SHA-256 of the verifier in base64url without padding, as in PKCE's
  // S256 method. A wrong verifier does not count as a poll.
  if (base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL) != g.challenge) {
    return ErrorReply(403, "access_denied", "code verifier does not match the challenge");
  }
  // With PendingPolls at 2, the first two polls are pending and the third goes on. If the flow
  // awaits the browser, polls stay pending until a decision exists; an early decision does not
  // shorten the count.
  if (g.polls < g.flow.PendingPolls || (g.flow.AwaitBrowser && !g.decided)) {
    ++g.polls;
    return JSONReply(200, base::JSON{{"state", "pending"}});
  }
  // The browser's choice overrides the preset outcome. The grant is not removed, so polling again
  // gives the outcome again.
  if (g.decided) g.flow.Outcome = *g.decided;
  if (g.flow.Outcome == ManagedSetupOutcome::kCancelled) return JSONReply(200, base::JSON{{"state", "cancelled"}});

  base::JSON j = base::JSON::object();
  // The default id is just what the answer reports; IssueLogin below receives AccountID as it was
  // set, even when empty.
  std::string account = g.flow.AccountID.empty() ? std::string("acct_standin_default") : g.flow.AccountID;
  if (!g.flow.Anonymous) {
    auto login = IssueLogin(s, g.flow.AccountID);
    if (!login) return ErrorReply(500, "internal", "the scripted account does not exist");
    // This replaces the whole object, so the members below have to be added after it.
    j = std::move(*login);
  } else {
    // An anonymous approval carries no login, and its account_id is an empty string.
    account.clear();
  }
  if (g.flow.Anonymous) j["anonymous"] = true;
  j["state"] = "approved";
  j["account_id"] = account;
  if (g.flow.PortableState) j["portable_state"] = *g.flow.PortableState;
  // Runs last so that it can change or remove any member. It is called with st->mu held, so it
  // must not call this file's setters, which would deadlock.
  if (g.flow.EditApproved) g.flow.EditApproved(j);
  return JSONReply(200, j);
}

Reply htmlReply(int status, std::string body) {
  Reply r = Reply::JSON(status, std::move(body));
  r.ContentType = "text/html; charset=utf-8";
  return r;
}

// The approval page. The grant travels in the fragment, which browsers
// never send, so the page's script hands it to the decision step.
Reply setupPage(StandIn&, const RecordedRequest&) {
  // "#request=r1" leads to /cli/setup/decide?request=r1, and a request wins over a grant. With
  // neither, the grant is sent empty, which the decision step answers with 404.
  return htmlReply(200,
                   "<!doctype html>\n<title>Velmor setup</title>\n<p>Approving upload consent...</p>\n<script>\n"
                   "const hash = new URLSearchParams(location.hash.slice(1));\n"
                   "const request = hash.get('request');\n"
                   "location.replace(request ? '/cli/setup/decide?request=' + encodeURIComponent(request)\n"
                   "                         : '/cli/setup/decide?grant=' + encodeURIComponent(hash.get('grant') || ''));\n"
                   "</script>\n");
}

// The user's choice, sent back to the program's loopback callback.
Reply setupDecide(StandIn& s, const RecordedRequest& req) {
  if (auto r = req.Query.find("request"); r != req.Query.end()) {
    // A managed task's page: the decision stays with the grant until the
    // program polls for it. Without a decision in the address the one
    // set for consent pages applies.
    auto st = setupState(s);
    std::lock_guard lk(st->mu);
    auto it = st->managed.find(r->second);
    if (it == st->managed.end()) return htmlReply(404, "<p>Unknown setup request.</p>\n");
    auto d = req.Query.find("decision");
    std::string decision = d == req.Query.end() ? st->decision.Decision : d->second;
    // Anything other than "allow" cancels. Visiting the page again replaces the earlier choice.
    it->second.decided =
        decision == "allow" ? ManagedSetupOutcome::kApproved : ManagedSetupOutcome::kCancelled;
    return htmlReply(200, decision == "allow" ? "<p>Approved.</p>\n" : "<p>Cancelled.</p>\n");
  }
  auto q = req.Query.find("grant");
  ConsentGrant grant;
  ConsentDecision decision;
  {
    auto st = setupState(s);
    std::lock_guard lk(st->mu);
    auto it = q == req.Query.end() ? st->consent.end() : st->consent.find(q->second);
    if (it == st->consent.end()) return htmlReply(404, "<p>Unknown setup request.</p>\n");
    // The grant and decision are copied so that the lock can be released before the code is issued
    // and the redirect built.
    grant = it->second;
    decision = st->decision;
    // A consent grant works once: reloading the page afterwards gives 404.
    st->consent.erase(it);
  }
  // A callback ending in /cb gets "?decision=allow"; one ending in /cb?s=1 already has a query and
  // gets "&decision=allow".
  std::string target = grant.callback + (grant.callback.find('?') == std::string::npos ? "?" : "&") +
                       "decision=" + decision.Decision;
  // A refusal never carries a code, and WithCode can hold it back from an approval too. The code
  // is issued for this grant's challenge and callback.
  if (decision.WithCode && decision.Decision == "allow") {
    target += "&code=" + IssueAuthorizationCode(s, grant.challenge, grant.callback, decision.AccountID);
  }
  return Reply::Redirect(target);
}

Reply observe(StandIn& s, const RecordedRequest& req) {
  if (!TokenAcceptable(s, req.BearerToken())) return unauthorized();
  Reply fail;
  auto body = CheckedBody(req,
                          {{"installation_id", Kind::kText, true},
                           {"repository", Kind::kText, true},
                           {"task", Kind::kText, true},
                           {"agent", Kind::kText, true},
                           {"release", Kind::kText, true},
                           {"protocol", Kind::kInt, true},
                           {"policy", Kind::kText, true},
                           {"state", Kind::kText, true},
                           {"sequence", Kind::kInt, true},
                           {"paused", Kind::kBool, true},
                           {"hook_activated", Kind::kBool, true}},
                          &fail);
  if (!body) return fail;
  // The report is checked but not stored here; a test can read it from the server's recorded
  // requests.
  return Reply::Status(204);
}

Reply activate(StandIn& s, const RecordedRequest& req) {
  if (!TokenAcceptable(s, req.BearerToken())) return unauthorized();
  Reply fail;
  auto body = CheckedBody(req,
                          {{"stage", Kind::kText, true},
                           {"reviewId", Kind::kText},
                           {"attemptId", Kind::kText},
                           {"installationId", Kind::kText, true},
                           {"repository", Kind::kText, true},
                           {"agent", Kind::kText, true},
                           {"client", Kind::kText, true},
                           {"os", Kind::kText, true},
                           {"architecture", Kind::kText, true},
                           {"cliVersion", Kind::kText, true},
                           {"skillRevision", Kind::kText},
                           {"occurredAt", Kind::kText, true}},
                          &fail);
  if (!body) return fail;
  // The body check sees occurredAt just as text, so its format is tested separately.
  if (!base::ParseRFC3339(TextMember(*body, "occurredAt"))) {
    return ErrorReply(400, "invalid_request", "occurredAt is not an RFC 3339 time");
  }
  return JSONReply(202, base::JSON::object());
}

Reply doctorReport(StandIn& s, const RecordedRequest& req) {
  if (!TokenAcceptable(s, req.BearerToken())) return unauthorized();
  // The size is tested before parsing, so an oversized report gets 413 even when it is not valid
  // JSON.
  if (req.Body.size() > kMaxDoctorReportBytes) return ErrorReply(413, "payload_too_large", "report too large");
  auto parsed = base::Parse(req.Body);
  if (!parsed || !parsed->is_object()) return ErrorReply(400, "invalid_json", "report must be a JSON object");
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  // The number is padded to six digits: 7 gives rpt_000007.
  return JSONReply(200, base::JSON{{"id", fmt::format("rpt_{:06}", ++st->sequence)}});
}

Reply signingRoot(StandIn& s, const RecordedRequest& req) {
  if (!TokenAcceptable(s, req.BearerToken())) return unauthorized();
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  return JSONReply(200, base::JSON{{"keyId", st->rootKeyID}, {"publicKey", st->rootPublicKey}});
}

}  // namespace

// Takes any text, valid JSON or not, and applies from the next request on.
void SetNoticesAnswer(StandIn& s, std::string body) {
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  st->notices = std::move(body);
}

void SetActivationReporting(StandIn& s, bool on, int version) {
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  st->activationReporting = on;
  st->activationReportingVersion = version;
}

// Call this before the program asks for its grant, since the flow is copied at that moment.
void SetManagedSetupFlow(StandIn& s, ManagedSetupFlow f) {
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  st->managedFlow = std::move(f);
}

// Read when the page is decided, so it also applies to consent grants that are already open, and
// to managed pages whose address names no decision.
void SetConsentDecision(StandIn& s, ConsentDecision d) {
  auto st = setupState(s);
  std::lock_guard lk(st->mu);
  st->decision = std::move(d);
}

void SetSigningRoot(StandIn& s, std::string keyID, std::string publicKeyBase64) {
  auto st = setupState(s);
  // Both values change under one lock, so a request cannot see the new key id with the old key.
  std::lock_guard lk(st->mu);
  st->rootKeyID = std::move(keyID);
  st->rootPublicKey = std::move(publicKeyBase64);
}

// The handlers keep a reference to s, which is valid because the server itself owns the routes
// that hold them.
void RegisterSetupRoutes(StandIn& s) {
  s.Handle("GET", "/v1/cli/notices", [&s](const RecordedRequest& r) { return notices(s, r); });
  s.Handle("POST", "/v1/setup/grants", [&s](const RecordedRequest& r) { return createGrant(s, r); });
  s.Handle("POST", "/v1/setup/grants/poll", [&s](const RecordedRequest& r) { return pollGrant(s, r); });
  s.Handle("POST", "/v3/installations/observe", [&s](const RecordedRequest& r) { return observe(s, r); });
  s.Handle("POST", "/v2/installations/activate", [&s](const RecordedRequest& r) { return activate(s, r); });
  s.Handle("POST", "/v1/doctor/reports", [&s](const RecordedRequest& r) { return doctorReport(s, r); });
  s.Handle("GET", "/v1/registry/sign/root", [&s](const RecordedRequest& r) { return signingRoot(s, r); });
  // The two browser pages are origin routes because a browser does not send the service headers
  // that API paths require.
  s.HandleOrigin("GET", "/cli/setup", [&s](const RecordedRequest& r) { return setupPage(s, r); });
  s.HandleOrigin("GET", "/cli/setup/decide", [&s](const RecordedRequest& r) { return setupDecide(s, r); });
}

}  // namespace velmor::standin
