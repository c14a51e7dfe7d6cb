// Bearer authentication: challenges, the scopes the client asks for, the
// token request and the cache key of a token.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "oci/credentials.h"
#include "oci/reference.h"

namespace velmor::oci {

struct BearerChallenge {
  std::string Realm;
  std::string Service;
  std::string Scope;
  bool operator==(const BearerChallenge&) const = default;
};

// A token and when it stops being good.
struct BearerToken {
  std::string Value;
  std::chrono::system_clock::time_point ExpiresAt;
};

// The bearer challenge of a WWW-Authenticate value; nullopt when it is not
// one (another scheme, no realm).
std::optional<BearerChallenge> parseBearerChallenge(std::string_view header);
// Lower-case parameter name -> value (quotes and escapes removed).
std::map<std::string, std::string> parseAuthParams(std::string_view text);

// "repository:<repository>:" followed by pull and/or push only.
bool validRepositoryScope(const Reference& ref, std::string_view scope);

// registry, realm, service, scope and an identity joined by NUL bytes;
// the identity is "anonymous" untrusted, else a SHA-256 of the
// credentials.
std::string bearerTokenCacheKey(std::string_view registry, const BearerChallenge& challenge, bool trusted,
                                std::string_view scope, const std::optional<Credentials>& creds);

// The token endpoint's URL with service and scope. The realm must be
// HTTPS; plain HTTP only when allowHTTP (a plain-HTTP loopback registry)
// and the realm's host is loopback. "bearer authentication realm must be
// HTTPS (or explicit loopback HTTP)".
base::Result<std::string> tokenRequestURL(std::string_view realm, std::string_view service,
                                          std::string_view challengeScope, std::string_view requestedScope,
                                          bool allowHTTP);

// Authorization: Bearer for a token, Basic for a user name or password,
// nothing else.
void ApplyAuthHeader(http::Request& req, std::string_view username, std::string_view password,
                     std::string_view token);

// Asks a token endpoint for a token (credentials only when trusted). A
// token holding CR, LF or NUL is refused: it would become header text.
base::Result<BearerToken> requestBearerToken(const base::Context& ctx, const http::Client& client,
                                             const BearerChallenge& challenge, std::string_view scope,
                                             const std::optional<Credentials>& creds, bool trusted, bool allowHTTP);

// "token response did not include a bearer token", "bearer token contains
// control characters".
base::Result<BearerToken> decodeTokenAnswer(std::string_view body, std::chrono::system_clock::time_point now);

}  // namespace velmor::oci
