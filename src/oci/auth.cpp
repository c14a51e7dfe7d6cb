// Bearer challenges, scopes, token requests and their answers.
#include "oci/auth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/saturating_time.h"
#include "base/text.h"
#include "base/url.h"
#include "oci/network.h"
#include "oci/registry.h"

namespace velmor::oci {

namespace auth_detail {

// Also the starting value in tokenLifetime, so input that matches no branch there ends up with it.
constexpr std::chrono::seconds kDefaultTokenLifetime{60};
// Applied twice: to expires_in itself, and in decodeTokenAnswer to the final expiry as measured
// from now.
constexpr std::chrono::seconds kMaxTokenLifetime{3600};

// The explicit length 3 is needed because the set contains a NUL; built from the bare literal, the
// view would stop before it and NUL would go unnoticed.
bool hasHeaderBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The value of one auth parameter: quotes removed, then \" and \\ undone.
std::string unquoteParam(std::string value) {
  // A value without quotes at both ends is returned as it is, backslashes included. The size test
  // keeps a lone quote from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        out += value[i];
      }
    }
    value.clear();
    // The second pass runs over the output of the first. It writes one backslash and skips its
    // twin, so c\\d becomes c\d; a backslash before any other character stays.
    for (size_t i = 0; i < out.size(); ++i) {
      value += out[i];
      if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\\') ++i;
    }
  }
  return value;
}

// expires_in: a JSON number (fraction dropped) or a string holding a
// base-10 integer; anything else gives the default.
std::chrono::seconds tokenLifetime(const base::JSON* v) {
  // Null, a boolean, a missing member or an unreadable string leaves this value in place.
  int64_t secs = kDefaultTokenLifetime.count();
  if (v != nullptr && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      // Compared while still unsigned: a number above the int64 range would turn negative in the
      // cast and be clamped to 0 instead of the maximum.
      secs = u > static_cast<uint64_t>(kMaxTokenLifetime.count()) ? kMaxTokenLifetime.count() : static_cast<int64_t>(u);
    } else {
      secs = v->get<int64_t>();
    }
  } else if (v != nullptr && v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) d = 0;
    // The range is tested before the cast, since converting a double that does not fit int64 is
    // undefined. 1e300 gives 3600 and 90.9 gives 90.
    secs = d > 1e9 ? kMaxTokenLifetime.count() : (d < -1e9 ? 0 : static_cast<int64_t>(d));
  } else if (v != nullptr && v->is_string()) {
    std::string s = v->get<std::string>();
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // At most 18 digits, so that the value fits before it is clamped.
    const bool ok = !digits.empty() && digits.size() <= 18 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A string of twenty nines fails the digit limit and keeps the default of 60, while the JSON
    // number 99999999 is clamped to 3600.
    if (ok) {
      int64_t n = 0;
      for (char c : digits) n = n * 10 + (c - '0');
      secs = neg ? -n : n;
    }
  }
  // Negative lifetimes become 0, which makes the token expire at the moment it was issued.
  return std::chrono::seconds(std::clamp<int64_t>(secs, 0, kMaxTokenLifetime.count()));
}

}  // namespace auth_detail

std::map<std::string, std::string> parseAuthParams(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string rest = base::TrimSpace(text);
  while (!rest.empty()) {
    bool quoted = false;
    size_t comma = std::string::npos;
    // Looks for the first comma outside quotes, so the comma in scope="repository:a/b:pull,push"
    // does not split the item.
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (quoted && c == '\\') {
        // Steps over the escaped character, so \" inside a value does not end the quoted part.
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) {
        comma = i;
        break;
      }
    }
    std::string item = comma == std::string::npos ? rest : rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : base::TrimSpace(rest.substr(comma + 1));
    item = base::TrimSpace(item);
    // Splits at the first "=" and leaves later ones in the value, as in a realm whose URL has a
    // query. An item without any "=" is dropped.
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(item.substr(0, eq)));
    // A repeated name overwrites the earlier value, so the last one wins.
    out[name] = auth_detail::unquoteParam(base::TrimSpace(item.substr(eq + 1)));
  }
  return out;
}

std::optional<BearerChallenge> parseBearerChallenge(std::string_view header) {
  std::string h = base::TrimSpace(header);
  // The scheme has to be followed by a space. "Bearer" followed by a tab and a parameter without
  // spaces finds none and is not taken as a challenge.
  size_t sp = h.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  if (!base::EqualFold(h.substr(0, sp), "bearer")) return std::nullopt;
  auto params = parseAuthParams(base::TrimSpace(h.substr(sp + 1)));
  auto realm = params.find("realm");
  if (realm == params.end() || realm->second.empty()) return std::nullopt;
  // Indexing adds an empty string for a missing service or scope. The realm iterator stays valid,
  // because inserting into a std::map does not move its other entries.
  return BearerChallenge{realm->second, params["service"], params["scope"]};
}

bool validRepositoryScope(const Reference& ref, std::string_view scope) {
  // The closing colon is part of the prefix, so a scope for team/pkg2 does not pass for team/pkg.
  const std::string prefix = "repository:" + ref.Repository + ":";
  if (!scope.starts_with(prefix)) return false;
  std::string_view actions = scope.substr(prefix.size());
  if (actions.empty()) return false;
  // Words must match exactly, without trimming. "pull," is refused because the split leaves an
  // empty word at its end.
  for (const auto& word : base::Split(actions, ",")) {
    if (word != "pull" && word != "push") return false;
  }
  return true;
}

std::string bearerTokenCacheKey(std::string_view registry, const BearerChallenge& challenge, bool trusted,
                                std::string_view scope, const std::optional<Credentials>& creds) {
  std::string identity = "anonymous";
  if (trusted && creds) {
    std::string material = creds->Username;
    // The NUL keeps the fields apart: user "ab" with password "c" and user "a" with password "bc"
    // would otherwise hash alike.
    material += '\0';
    material += creds->Password;
    material += '\0';
    material += creds->Token;
    identity = base::Sha256Hex(material);
  }
  std::string key(registry);
  // The challenge's own scope is left out and the requested one goes in, so challenges that differ
  // just in their scope share a token.
  for (std::string_view part : {std::string_view(challenge.Realm), std::string_view(challenge.Service), scope,
                                std::string_view(identity)}) {
    key += '\0';
    key += part;
  }
  return key;
}

base::Result<std::string> tokenRequestURL(std::string_view realm, std::string_view service,
                                          std::string_view challengeScope, std::string_view requestedScope,
                                          bool allowHTTP) {
  VELMOR_ASSIGN(base::URL u, base::ParseURL(realm));
  const bool https = base::EqualFold(u.Scheme, "https");
  // A plain HTTP realm is only for a registry that is itself reached over
  // plain HTTP on loopback; otherwise a remote challenge could aim token
  // requests at services on this machine.
  const bool loopbackHTTP = allowHTTP && base::EqualFold(u.Scheme, "http") && isLoopbackHost(u.Host);
  // A relative realm has no host and is refused here too, as are user info and a fragment, even
  // over HTTPS.
  if (u.Host.empty() || u.User || !u.Fragment.empty() || (!https && !loopbackHTTP)) {
    return base::Fail("bearer authentication realm must be HTTPS (or explicit loopback HTTP)");
  }
  // The realm's own query parameters are kept, but service and scope replace values of the same
  // name. With ?b=1&scope=old and a requested scope, b survives and old is gone. The requested
  // scope goes before the challenge's; if both are empty, the realm's own stays.
  base::URLValues q = u.Query();
  if (!service.empty()) q["service"] = {std::string(service)};
  if (!requestedScope.empty()) {
    q["scope"] = {std::string(requestedScope)};
  } else if (!challengeScope.empty()) {
    q["scope"] = {std::string(challengeScope)};
  }
  u.RawQuery = base::EncodeQuery(q);
  u.ForceQuery = false;
  return u.String();
}

void ApplyAuthHeader(http::Request& req, std::string_view username, std::string_view password,
                     std::string_view token) {
  // A token takes precedence over a user name and password. With all three empty the request is
  // left untouched.
  if (!token.empty()) {
    req.Headers.Set("Authorization", "Bearer " + std::string(token));
  } else if (!username.empty() || !password.empty()) {
    std::string pair = std::string(username) + ":" + std::string(password);
    req.Headers.Set("Authorization", "Basic " + base::Base64Encode(pair, base::Base64Variant::kStd));
  }
}

base::Result<BearerToken> decodeTokenAnswer(std::string_view body, std::chrono::system_clock::time_point now) {
  VELMOR_ASSIGN(base::JSON doc, base::Parse(body));
  if (!doc.is_object()) return base::Fail("token response is not a JSON object");
  base::ObjectReader r(doc);
  std::string token, accessToken, issuedAt;
  r.Field("token", token);
  r.Field("access_token", accessToken);
  r.Field("issued_at", issuedAt);
  // Taken as raw JSON, not as a typed field, because tokenLifetime accepts both numbers and
  // strings.
  const base::JSON* expires = r.Find("expires_in");
  VELMOR_TRY(r.Finish());
  if (token.empty()) token = accessToken;
  if (token.empty()) return base::Fail("token response did not include a bearer token");
  // The token becomes header text; CR, LF or NUL would end or split it.
  if (auth_detail::hasHeaderBreak(token)) return base::Fail("token response carried a malformed bearer token");
  auto start = now;
  // A missing or unreadable issued_at falls back to now instead of failing the answer.
  if (auto t = base::ParseRFC3339(issuedAt); t && !issuedAt.empty()) start = t->ToSys();
  // issued_at is the registry's word: a date past the clock's range must
  // not wrap the expiry into the past.
  auto expiry = base::SaturatingAdd(start, auth_detail::tokenLifetime(expires));
  // A late issued_at must not stretch the lifetime, so the expiry is capped at one hour from now.
  // An early one is kept, and the token may then be expired on arrival.
  expiry = std::min(expiry, base::SaturatingAdd(now, auth_detail::kMaxTokenLifetime));
  return BearerToken{std::move(token), expiry};
}

base::Result<BearerToken> requestBearerToken(const base::Context& ctx, const http::Client& client,
                                             const BearerChallenge& challenge, std::string_view scope,
                                             const std::optional<Credentials>& creds, bool trusted,
                                             bool allowHTTP) {
  // Checked before the request is built, so no credentials are sent to a realm that is refused.
  VELMOR_ASSIGN(std::string url,
                tokenRequestURL(challenge.Realm, challenge.Service, challenge.Scope, scope, allowHTTP));
  http::Request req;
  req.Method = "GET";
  req.URL = url;
  // One byte above the limit, so that a body of exactly the limit is accepted and a longer one can
  // be told from it.
  req.MaxBodyBytes = static_cast<size_t>(kTokenAnswerLimit) + 1;
  req.MaxErrorBodyBytes = static_cast<size_t>(kErrorAnswerLimit) + 1;
  if (trusted && creds) {
    // The token goes into the header as it stands. User name and password need no such test
    // because they are base64-encoded first.
    if (auth_detail::hasHeaderBreak(creds->Token)) return base::Fail("stored registry token is malformed");
    ApplyAuthHeader(req, creds->Username, creds->Password, creds->Token);
  }
  VELMOR_ASSIGN(http::Response resp, client.Do(ctx, std::move(req)));
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) {
    if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kTokenAnswerLimit)) {
      return base::Failf("token response exceeds {} byte limit", kTokenAnswerLimit);
    }
    return decodeTokenAnswer(resp.Body, std::chrono::system_clock::now());
  }
  std::string text;
  // A body that was cut off or is too long is not quoted; the status line takes its place.
  if (!resp.BodyTruncated && resp.Body.size() <= static_cast<size_t>(kErrorAnswerLimit)) {
    text = sanitizeErrorText(resp.Body);
  }
  if (text.empty()) text = resp.Status;
  std::string where = url;
  // The message shows scheme, host and path, leaving out the query with its service and scope.
  if (auto u = base::ParseURL(url)) where = u->Scheme + "://" + u->Host + u->EscapedPath();
  return base::Failf("token request failed: {}: {}: {}", resp.Status, where, text);
}

}  // namespace velmor::oci
