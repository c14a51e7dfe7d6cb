/*
 * Resolves the credential stored for a task into the identity that the task is bound to. A lookup
 * finds the credential; an anonymous token gets its id locally from a digest, while any other
 * token is sent to the service at the task's api, which answers with the account id. Id and
 * credential are returned together, so both stem from one token.
 */
#include "managed/identity.h"

#include "base/text.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "managed/engine.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::managed {

const base::Error& ErrAccountLoginRequired() {
  static const base::Error e = base::Error::Sentinel("account login required");
  return e;
}

const base::Error& ErrAccountIdentityMissing() {
  static const base::Error e = base::Error::Sentinel("account identity missing");
  return e;
}

base::Result<AccountIdentity> ManagedIdentity(const base::Context& ctx, const CredentialLookup& lookup,
                                              const Task& task) {
  if (!lookup) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, lookup(task.api, task.profile));
  if (!stored.found || stored.auth.Token.empty()) return base::Fail(ErrAccountLoginRequired());
  AccountIdentity out{.Credential = std::move(stored.auth)};
  // Refers into out, because stored.auth has already been moved from.
  const std::string& token = out.Credential.Token;
  // An installation capability token has no account behind it; its digest
  // binds the task to the installation that holds it.
  if (ferrowick::IsAnonymousToken(token)) {
    out.ID = "anonymous:" + sourcesnapshot::Digest(token);
    return out;
  }
  auto who = ferrowick::Whoami(ferrowick::NewClientWithBaseURL(task.api), ctx, token);
  if (!who) {
    // Only a not-logged-in answer asks for a new login; every other failure is reported as a
    // network error.
    if (who.error().Is(ferrowick::ErrNotLoggedIn())) return base::Fail(ErrAccountLoginRequired());
    return base::Fail(NetworkError(operation::kAccountVerification, who.error()));
  }
  if (who->ID.empty()) return base::Fail(ErrAccountIdentityMissing());
  out.ID = std::move(who->ID);
  return out;
}

}  // namespace velmor::managed
