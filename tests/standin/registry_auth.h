// The service's registry token endpoint, GET /auth/registry on the origin
// (outside the API base path): the realm of the service registry's bearer
// challenges. It answers {token, access_token, expires_in, issued_at} with
// an ES256 JWT that a real registry configured with RegistryTokenRoots and
// kRegistryTokenIssuer accepts: the header names the signing certificate in
// x5c, the claims are iss, sub, aud (the requested service), exp, nbf, iat,
// jti and access.
//
// Who gets what: the caller is anonymous without an Authorization header,
// and an account with "Bearer <active login token>" or Basic credentials
// whose password is one; any other credential is refused with 401. Every
// caller may pull any repository (unless the policy says otherwise); an
// account may also push to repositories whose first path segment is its
// registry namespace. Requested actions beyond that are left out of the
// token, so the registry answers insufficient_scope.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::standin {

class StandIn;

inline constexpr const char* kRegistryTokenIssuer = "velmor-standin";

struct RegistryTokenPolicy {
  bool AnonymousPull = true;
  // The lifetime announced and written into exp.
  int ExpiresIn = 300;
};

// Origin() + "/auth/registry".
std::string RegistryTokenRealm(StandIn& s);
// The PEM certificate whose key signs this stand-in's tokens (made on
// first use, a throw-away one per stand-in): the registry's root bundle.
base::Result<std::string> RegistryTokenRoots(StandIn& s);
void SetRegistryTokenPolicy(StandIn& s, RegistryTokenPolicy p);

void RegisterRegistryAuthRoutes(StandIn& s);

}  // namespace velmor::standin
