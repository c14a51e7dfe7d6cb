/*
 * Performs the login and account calls: each builds a request, sends it through the Client and
 * decodes the JSON answer. Calls that yield a login finish in tokenAnswer, so a returned
 * TokenResponse has a non-empty token. A device login starts with BeginLogin, whose DeviceCode is
 * then handed to PollToken at the pace PollInterval gives. A browser login starts with the address
 * from BrowserLoginURL and ends with ExchangeCode.
 */
#include "ferrowick/accounts.h"

#include <algorithm>

#include "base/json.h"
#include "ferrowick/accounts_json.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"

namespace velmor::ferrowick {

namespace {

// A login answer without a token is no login, whatever else it says.
base::Result<TokenResponse> tokenAnswer(const JSONValue& answer) {
  TokenResponse t;
  VELMOR_TRY(base::Decode(answer, t));
  if (t.Token.empty()) return base::Fail("login response did not include a token");
  return t;
}

}  // namespace

base::Result<DeviceLogin> BeginLogin(const Client& c, const base::Context& ctx, const LoginOptions& opts) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/auth/device/code", base::EncodeValue(opts), "", &answer));
  DeviceLogin d;
  VELMOR_TRY(base::Decode(answer, d));
  return d;
}

base::Result<TokenResponse> LoginWithPassword(const Client& c, const base::Context& ctx,
                                              PasswordLoginOptions opts) {
  // Overwrites any Email the caller set; opts is a copy, so the caller's own options stay as they
  // were.
  opts.Email = opts.EmailAddress;
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/auth/login", base::EncodeValue(opts), "", &answer));
  return tokenAnswer(answer);
}

base::Result<std::string> BrowserLoginURL(const Client& c, const BrowserLoginOptions& opts) {
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  VELMOR_ASSIGN(base::URL u, base::ParseURL(appBaseURL(c.BaseURL) + "/login"));
  base::URLValues q;
  // The same address goes out under two names, next and redirect_uri.
  q["next"] = {opts.RedirectURI};
  q["redirect_uri"] = {opts.RedirectURI};
  q["cli"] = {"true"};
  q["state"] = {opts.State};
  q["code_challenge"] = {opts.CodeChallenge};
  q["code_challenge_method"] = {"S256"};
  if (!opts.Name.empty()) q["name"] = {opts.Name};
  if (opts.CI) q["ci"] = {"true"};
  if (!opts.Team.empty()) q["team"] = {opts.Team};
  u.RawQuery = base::EncodeQuery(q);
  u.ForceQuery = false;
  return u.String();
}

base::Result<TokenResponse> ExchangeCode(const Client& c, const base::Context& ctx, std::string_view code,
                                         std::string_view codeVerifier, std::string_view redirectURI) {
  JSONValue body = JSONValue::object();
  body["code"] = std::string(code);
  // Must be the text whose SHA-256 digest was sent as CodeChallenge, just as redirect_uri must
  // repeat the RedirectURI of that login.
  body["code_verifier"] = std::string(codeVerifier);
  body["redirect_uri"] = std::string(redirectURI);
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/auth/cli/exchange", body, "", &answer));
  return tokenAnswer(answer);
}

// Polls once. A login still pending comes back as an error, so the caller decides whether to wait
// and call again.
base::Result<TokenResponse> PollToken(const Client& c, const base::Context& ctx, std::string_view deviceCode) {
  JSONValue body = JSONValue::object();
  body["device_code"] = std::string(deviceCode);
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/auth/device/token", body, "", &answer));
  return tokenAnswer(answer);
}

// The token is both the thing to revoke and the credential for doing so.
base::Status Revoke(const Client& c, const base::Context& ctx, std::string_view token) {
  JSONValue body = JSONValue::object();
  body["token"] = std::string(token);
  return c.postJSON(ctx, "/v1/auth/revoke", body, token, nullptr);
}

base::Result<WhoamiResponse> Whoami(const Client& c, const base::Context& ctx, std::string_view token) {
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  VELMOR_ASSIGN(Response resp, c.Do(ctx, c.newRequest("GET", "/v1/auth/whoami", token)));
  // Tested ahead of the general status check, which would otherwise report it as an ordinary
  // response error.
  if (resp.StatusCode == 401) return base::Fail(ErrNotLoggedIn());
  if (resp.StatusCode < 200 || resp.StatusCode > 299) return base::Fail(responseError(resp, token));
  VELMOR_ASSIGN(JSONValue answer, decodeLimited(resp));
  WhoamiResponse w;
  VELMOR_TRY(base::Decode(answer, w));
  return w;
}

std::chrono::seconds PollInterval(int64_t interval) {
  // A larger number would overflow the clocks it is added to.
  constexpr int64_t kMaxSeconds = 3600;
  // 7200 gives 3600 s, 3 gives 3 s, and 0 or -3 gives 5 s.
  return interval > 0 ? std::chrono::seconds(std::min(interval, kMaxSeconds)) : std::chrono::seconds(5);
}

}  // namespace velmor::ferrowick
