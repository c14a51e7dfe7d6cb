#include "standin/accounts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "standin/replies.h"
#include "standin/server.h"

namespace velmor::standin {

namespace {

constexpr const char* kDefaultAccountID = "acct_standin_default";

struct Session {
  // An ID and not a pointer, because the vector of accounts may move its elements when one is
  // added.
  std::string account;
  bool ci = false;
  std::string expiresAt;
};

// A pending device login. The map key is the secret the program polls with, while userCode is the
// short code shown to the user and matched by the approval page.
struct DeviceCode {
  std::string userCode;
  DeviceFlow flow;
  int polls = 0;
  bool ci = false;
  bool reviewUploads = false;
  bool approvedByPage = false;
  std::chrono::steady_clock::time_point expires;
};

// What an authorization code was issued for. The exchange must present the same redirect URI and a
// verifier that hashes to the challenge; an empty account means the default one.
struct AuthorizationCode {
  std::string challenge;
  std::string redirectURI;
  std::string account;
};

struct AccountsState {
  AccountsState() {
    Account a;
    a.ID = kDefaultAccountID;
    a.Email = kDefaultEmail;
    a.Password = kDefaultPassword;
    a.Name = "Stand-in Developer";
    a.RegistryNamespace = "standin";
    a.Namespace = "standin";
    a.Team = StandInTeam{"team_standin", "Stand-in Team", "standin"};
    a.Token = kDefaultToken;
    // The session has to be stored before the account is moved into the vector, since the move may
    // leave its ID and token empty.
    sessions[a.Token] = Session{a.ID, false, ""};
    accounts.push_back(std::move(a));
  }

  // Guards all the members below. Hold it for as long as a pointer from find or a reference into
  // one of the maps is in use.
  std::mutex mu;
  std::vector<Account> accounts;
  std::map<std::string, Session> sessions;
  std::map<std::string, DeviceCode> devices;
  std::map<std::string, AuthorizationCode> codes;
  DeviceFlow deviceFlow;
  BrowserLogin browser;
  std::chrono::milliseconds whoamiDelay{0};

  // An empty ID selects the default account. The pointer is good only until accounts grows, so
  // callers use it under the mutex or copy what it points to.
  const Account* find(std::string_view id) const {
    if (id.empty()) id = kDefaultAccountID;
    for (const auto& a : accounts) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }
};

// Callers keep the result in a local declared before the lock guard, so the mutex is unlocked
// before the pointer lets go of the state.
std::shared_ptr<AccountsState> accountsState(StandIn& s) { return s.State<AccountsState>(); }

// Returns two hex digits for each byte asked for, so 20 gives 40 characters.
std::string randomHex(size_t n) {
  auto b = base::RandomBytes(n);
  if (!b) {
    // When no random bytes can be had, a process-wide counter padded to the same width keeps the
    // values distinct; for n = 8 the first is fifteen zeros and a 1.
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{:0{}x}", ++counter, n * 2);
  }
  return base::HexEncode(*b);
}

// A new login for an account; call with the state's mutex held.
base::JSON issueLogin(AccountsState& st, const Account& a, bool ci, bool uploads = false) {
  std::string token = "standin_" + randomHex(20);
  Session sess{a.ID, ci, ""};
  // Only a CI login gets an expiry, one hour ahead; for the others expires_at is sent as an empty
  // string.
  if (ci) {
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    sess.expiresAt = base::FormatRFC3339(base::Time::FromSys(expires));
  }
  st.sessions[token] = sess;
  base::JSON j = base::JSON::object();
  // A copy, so that the upload scope is added to this login's answer and not to the account. An
  // account with the scope "cli" then yields "cli reviews:upload".
  std::vector<std::string> scopes = a.Scopes;
  if (uploads) scopes.push_back("reviews:upload");
  j["scope"] = base::Join(scopes, " ");
  j["token"] = token;
  j["client_id"] = "velmor-cli";
  j["expires_at"] = sess.expiresAt;
  if (!a.RegistryNamespace.empty()) j["registry_namespace"] = a.RegistryNamespace;
  if (!a.Namespace.empty()) j["namespace"] = a.Namespace;
  if (a.Team) j["team"] = a.Team->Slug;
  return j;
}

base::JSON teamJSON(const StandInTeam& t) {
  return base::JSON{{"id", t.ID}, {"name", t.Name}, {"slug", t.Slug}};
}

// Makes a code of the form XXXX-XXXX by taking each byte modulo the 20 letters of the alphabet;
// sizeof counts the closing null, hence the minus one. A byte of 45 gives index 5, the letter H.
// The cast to unsigned char matters because a byte above 127 could otherwise give a negative
// index.
std::string userCode() {
  static constexpr char kAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
  auto b = base::RandomBytes(8);
  std::string raw = b ? *b : std::string(8, '\x01');
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) out += '-';
    out += kAlphabet[static_cast<unsigned char>(raw[i]) % (sizeof(kAlphabet) - 1)];
  }
  return out;
}

// Judges the form alone, with no lookup: after the prefix, the rest must be unpadded URL-safe
// base64 that decodes to exactly 32 bytes.
bool anonymousToken(std::string_view token) {
  std::string_view prefix = build::kAnonymousTokenPrefix;
  if (!token.starts_with(prefix)) return false;
  auto raw = base::Base64Decode(token.substr(prefix.size()), base::Base64Variant::kRawURL);
  return raw && raw->size() == 32;
}

Reply deviceCode(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"review_uploads", Kind::kBool, true},
                           {"name", Kind::kText},
                           {"ci", Kind::kBool},
                           {"team", Kind::kText}},
                          &fail);
  if (!body) return fail;
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  DeviceCode dc;
  dc.userCode = userCode();
  // The code takes a copy of the script, so a later SetDeviceFlow changes only codes issued after
  // it.
  dc.flow = st->deviceFlow;
  dc.ci = BoolMember(*body, "ci");
  dc.reviewUploads = BoolMember(*body, "review_uploads");
  // A code announced without a lifetime lives as long as the program
  // then waits for it.
  // The code itself lives at most a day, whatever lifetime is announced.
  const int64_t lifetime = dc.flow.ExpiresIn > 0 ? std::min<int64_t>(dc.flow.ExpiresIn, 86400) : 600;
  // An ExpiresIn of 0 gives 600 seconds here, 300 stays 300, and 200000 is cut to 86400. The cap
  // also keeps a huge value from overflowing when the seconds are converted to the clock's finer
  // ticks.
  dc.expires = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  std::string code = "dc_" + randomHex(16);
  base::JSON j = base::JSON::object();
  j["device_code"] = code;
  j["user_code"] = dc.userCode;
  j["verification_uri"] = s.Origin() + "/cli/authorize";
  j["verification_uri_complete"] = s.Origin() + "/cli/authorize?code=" + dc.userCode;
  // The scripted value is announced unchanged, so with 0 or more than a day it differs from the
  // lifetime enforced above.
  j["expires_in"] = dc.flow.ExpiresIn;
  j["interval"] = dc.flow.Interval;
  // The move comes last because the answer above still reads the user code and the flow from dc.
  st->devices[code] = std::move(dc);
  return JSONReply(200, j);
}

// Handles one poll. Expiry is tested first, then approval by the page, then the scripted pending
// polls and outcome; the code is erased once it has expired, been denied or been turned into a
// login, so a further poll gets invalid_grant.
Reply deviceToken(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req, {{"device_code", Kind::kText, true}}, &fail);
  if (!body) return fail;
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  auto it = st->devices.find(TextMember(*body, "device_code"));
  if (it == st->devices.end()) return ErrorReply(400, "invalid_grant", "unknown or used device code");
  DeviceCode& dc = it->second;
  // Tested before the approval, so a code approved in time but polled too late is still refused.
  if (std::chrono::steady_clock::now() >= dc.expires) {
    st->devices.erase(it);
    return ErrorReply(400, "expired_token", "the device code has expired");
  }
  // Opening the page overrides the script: neither the remaining pending polls nor a denied or
  // expired outcome applies any more.
  if (!dc.approvedByPage) {
    // With PendingPolls = 2 the first and second polls are told to wait and the third gets the
    // outcome; with 0 the first poll does.
    if (dc.polls < dc.flow.PendingPolls) {
      ++dc.polls;
      return ErrorReply(400, "authorization_pending", "waiting for the user");
    }
    if (dc.flow.Outcome == LoginOutcome::kDenied) {
      st->devices.erase(it);
      return ErrorReply(400, "access_denied", "the user declined the login");
    }
    if (dc.flow.Outcome == LoginOutcome::kExpired) {
      st->devices.erase(it);
      return ErrorReply(400, "expired_token", "the device code has expired");
    }
  }
  const Account* a = st->find(dc.flow.AccountID);
  if (a == nullptr) return ErrorReply(500, "internal", "the scripted account does not exist");
  // Both values are read before the erase below, which destroys the entry that dc refers to.
  bool ci = dc.ci;
  // The upload scope needs both sides: the program asked for it and the script confirms it.
  bool uploads = dc.reviewUploads && dc.flow.ConfirmUploads;
  st->devices.erase(it);
  return JSONReply(200, issueLogin(*st, *a, ci, uploads));
}

// The page behind verification_uri_complete: opening it approves the code.
Reply authorizePage(StandIn& s, const RecordedRequest& req) {
  auto q = req.Query.find("code");
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  // The map is keyed by device code, and the page knows only the user code, so every entry may
  // have to be looked at.
  for (auto& [code, dc] : st->devices) {
    if (q != req.Query.end() && dc.userCode == q->second) {
      dc.approvedByPage = true;
      Reply r = Reply::JSON(200, "<p>Login approved. Return to your terminal.</p>\n");
      r.ContentType = "text/html; charset=utf-8";
      return r;
    }
  }
  Reply r = Reply::JSON(404, "unknown code\n");
  r.ContentType = "text/plain; charset=utf-8";
  return r;
}

Reply passwordLogin(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"email_address", Kind::kText, true},
                           {"email", Kind::kText},
                           {"password", Kind::kText, true},
                           {"name", Kind::kText},
                           {"ci", Kind::kBool},
                           {"team", Kind::kText}},
                          &fail);
  if (!body) return fail;
  std::string email = TextMember(*body, "email_address");
  // A client may send the address under both names, but then the two must match exactly, including
  // case.
  if (body->contains("email") && TextMember(*body, "email") != email) {
    return ErrorReply(400, "invalid_request", "email and email_address differ");
  }
  std::string password = TextMember(*body, "password");
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  for (const auto& a : st->accounts) {
    // The address is compared without regard to case, the password exactly. The test for an empty
    // stored password comes first so that an account without one cannot be entered by sending an
    // empty password.
    if (!a.Password.empty() && base::EqualFold(a.Email, email) && a.Password == password) {
      return JSONReply(200, issueLogin(*st, a, BoolMember(*body, "ci")));
    }
  }
  return ErrorReply(401, "unauthorized", "invalid email address or password");
}

Reply textReply(int status, std::string text) {
  Reply r = Reply::JSON(status, std::move(text));
  r.ContentType = "text/plain; charset=utf-8";
  return r;
}

// The browser login page: approves (or declines) at once and sends the
// browser back to the loopback callback.
Reply loginPage(StandIn& s, const RecordedRequest& req) {
  // A missing parameter reads as an empty string, so the checks below refuse absent and empty
  // values alike.
  auto get = [&](const char* k) {
    auto it = req.Query.find(k);
    return it == req.Query.end() ? std::string() : it->second;
  };
  std::string redirect = get("redirect_uri");
  std::string state_ = get("state");
  std::string challenge = get("code_challenge");
  // The redirect must go to the loopback address and be repeated in next. A challenge has 43
  // characters because that is the length of 32 SHA-256 bytes in unpadded base64.
  if (!redirect.starts_with("http://127.0.0.1:") || get("next") != redirect || get("cli") != "true" ||
      get("code_challenge_method") != "S256" || challenge.size() != 43 || state_.empty()) {
    return textReply(400, "invalid login request\n");
  }
  auto st = accountsState(s);
  BrowserLogin b;
  {
    // The lock covers only this copy. IssueAuthorizationCode below takes the same mutex, so still
    // holding it there would deadlock.
    std::lock_guard lk(st->mu);
    b = st->browser;
  }
  base::URLValues q;
  // The state goes back unchanged in both outcomes, which lets the program tie the callback to the
  // login it started.
  q["state"] = {state_};
  if (b.Outcome == LoginOutcome::kApproved) {
    q["code"] = {IssueAuthorizationCode(s, challenge, redirect, b.AccountID)};
  } else {
    q["error"] = {"access_denied"};
  }
  return Reply::Redirect(redirect + "?" + base::EncodeQuery(q));
}

Reply exchange(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req,
                          {{"code", Kind::kText, true},
                           {"code_verifier", Kind::kText, true},
                           {"redirect_uri", Kind::kText, true}},
                          &fail);
  if (!body) return fail;
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  auto it = st->codes.find(TextMember(*body, "code"));
  if (it == st->codes.end()) return ErrorReply(400, "invalid_grant", "unknown or used authorization code");
  // Copied because the erase on the next line invalidates the iterator, while the checks after it
  // still need the values.
  AuthorizationCode ac = it->second;
  st->codes.erase(it);  // single use, also when the exchange fails
  if (ac.redirectURI != TextMember(*body, "redirect_uri")) {
    return ErrorReply(400, "invalid_grant", "redirect_uri does not match the authorization request");
  }
  std::string verifier = TextMember(*body, "code_verifier");
  // The PKCE S256 check: the SHA-256 digest of the verifier, as raw bytes in unpadded URL-safe
  // base64, must equal the challenge stored with the code.
  if (base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL) != ac.challenge) {
    return ErrorReply(400, "invalid_grant", "code verifier does not match the challenge");
  }
  const Account* a = st->find(ac.account);
  if (a == nullptr) return ErrorReply(500, "internal", "the account of the code does not exist");
  return JSONReply(200, issueLogin(*st, *a, false));
}

Reply revoke(StandIn& s, const RecordedRequest& req) {
  Reply fail;
  auto body = CheckedBody(req, {{"token", Kind::kText, true}}, &fail);
  if (!body) return fail;
  std::string token = TextMember(*body, "token");
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  // A token can revoke only itself: the bearer token and the one in the body must be the same
  // active token. Revoking it a second time therefore gets 401.
  if (token.empty() || req.BearerToken() != token || !st->sessions.contains(token)) {
    return ErrorReply(401, "unauthorized", "unknown token");
  }
  st->sessions.erase(token);
  return JSONReply(200, base::JSON::object());
}

Reply whoami(StandIn& s, const RecordedRequest& req) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  auto it = st->sessions.find(req.BearerToken());
  // An unknown token and a session whose account cannot be found both end as a null account, and
  // so in the same 401.
  const Account* a = it == st->sessions.end() ? nullptr : st->find(it->second.account);
  if (a == nullptr) return ErrorReply(401, "unauthorized", "login required");
  base::JSON j = base::JSON::object();
  // A CI login reports the type "ci" whatever type its account has.
  j["type"] = it->second.ci ? "ci" : a->Type;
  j["is_ci"] = it->second.ci;
  j["scopes"] = a->Scopes;
  j["id"] = a->ID;
  j["name"] = a->Name;
  j["email"] = a->Email;
  j["email_address"] = a->Email;
  if (!a->RegistryNamespace.empty()) j["registry_namespace"] = a->RegistryNamespace;
  if (!a->Namespace.empty()) j["namespace"] = a->Namespace;
  if (a->Team) {
    j["team"] = teamJSON(*a->Team);
    j["teams"] = base::JSON::array({teamJSON(*a->Team)});
    j["organization"] = teamJSON(*a->Team);
  }
  // A filled Teams list replaces the one-element list made from Team above, while team and
  // organization keep describing Team.
  if (!a->Teams.empty()) {
    base::JSON teams = base::JSON::array();
    for (const auto& t : a->Teams) teams.push_back(teamJSON(t));
    j["teams"] = std::move(teams);
  }
  j["subscription"] = base::JSON{{"name", "Stand-in"}, {"plan", "team"}, {"status", "active"}};
  // The delay is handed to the reply and not slept out here, where the mutex is held.
  return JSONReply(200, j).WithDelay(st->whoamiDelay);
}

}  // namespace

// Stores the account and, if it has a token, a session that is active at once. A duplicate ID
// would not be reported: find returns the earlier account, so sessions of the new one would
// resolve to that.
std::string AddAccount(StandIn& s, Account a) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  if (a.ID.empty()) a.ID = "acct_" + randomHex(8);
  if (!a.Token.empty()) st->sessions[a.Token] = Session{a.ID, false, ""};
  // Saved before the move, which may empty the account's own ID.
  std::string id = a.ID;
  st->accounts.push_back(std::move(a));
  return id;
}

void SetWhoamiDelay(StandIn& s, std::chrono::milliseconds d) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  st->whoamiDelay = d;
}

void SetDeviceFlow(StandIn& s, DeviceFlow f) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  st->deviceFlow = std::move(f);
}

void SetBrowserLogin(StandIn& s, BrowserLogin b) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  st->browser = std::move(b);
}

// Takes the mutex itself, so callers must not hold it. The account is not checked here; an unknown
// ID shows only at the exchange, as a 500.
std::string IssueAuthorizationCode(StandIn& s, std::string_view challenge, std::string_view redirectURI,
                                   std::string_view accountID) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  std::string code = "ac_" + randomHex(16);
  st->codes[code] = AuthorizationCode{std::string(challenge), std::string(redirectURI), std::string(accountID)};
  return code;
}

// Skips the credentials and codes of the HTTP flows, and never adds the upload scope.
std::optional<base::JSON> IssueLogin(StandIn& s, std::string_view accountID, bool ci) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  const Account* a = st->find(accountID);
  if (a == nullptr) return std::nullopt;
  return issueLogin(*st, *a, ci);
}

std::optional<Account> FindAccount(StandIn& s, std::string_view accountID) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  const Account* a = st->find(accountID);
  if (a == nullptr) return std::nullopt;
  // Returned by value because the pointer may dangle once the mutex is released and another
  // account is added.
  return *a;
}

std::string TokenAccount(StandIn& s, std::string_view token) {
  auto st = accountsState(s);
  std::lock_guard lk(st->mu);
  auto it = st->sessions.find(std::string(token));
  return it == st->sessions.end() ? std::string() : it->second.account;
}

// The session lookup comes last, so a missing or anonymous token is accepted without taking the
// mutex.
bool TokenAcceptable(StandIn& s, std::string_view token) {
  return token.empty() || anonymousToken(token) || !TokenAccount(s, token).empty();
}

// The handlers capture the StandIn by reference, so it must outlive the routes. The two browser
// pages are registered through HandleOrigin, in line with the verification links, which deviceCode
// builds from Origin().
void RegisterAccountRoutes(StandIn& s) {
  s.Handle("POST", "/v1/auth/device/code", [&s](const RecordedRequest& r) { return deviceCode(s, r); });
  s.Handle("POST", "/v1/auth/device/token", [&s](const RecordedRequest& r) { return deviceToken(s, r); });
  s.Handle("POST", "/v1/auth/login", [&s](const RecordedRequest& r) { return passwordLogin(s, r); });
  s.Handle("POST", "/v1/auth/cli/exchange", [&s](const RecordedRequest& r) { return exchange(s, r); });
  s.Handle("POST", "/v1/auth/revoke", [&s](const RecordedRequest& r) { return revoke(s, r); });
  s.Handle("GET", "/v1/auth/whoami", [&s](const RecordedRequest& r) { return whoami(s, r); });
  s.HandleOrigin("GET", "/login", [&s](const RecordedRequest& r) { return loginPage(s, r); });
  s.HandleOrigin("GET", "/cli/authorize", [&s](const RecordedRequest& r) { return authorizePage(s, r); });
}

}  // namespace velmor::standin
