// The account a managed task's credential belongs to: what binds a task to
// one account, and the token its commands send to the service.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/config_store.h"
#include "managed/task.h"

namespace velmor::managed {

// "account login required": no usable credential for the task's service
// and profile, or the service no longer knows its token.
const base::Error& ErrAccountLoginRequired();
// "account identity missing": the service answered without an account id.
const base::Error& ErrAccountIdentityMissing();

// The stored credential of a service and profile, as the command layer
// finds it (for the default profile on the default service also under the
// registry host).
using CredentialLookup =
    std::function<base::Result<ferrowick::AuthLookup>(const std::string& apiURL, const std::string& profile)>;

struct AccountIdentity {
  // The service's account id, or "anonymous:" and the Digest of an
  // installation capability token.
  std::string ID;
  // The credential whose token the task's commands send.
  ferrowick::Auth Credential;
};

// The identity of the credential stored for the task's api and profile.
// An installation capability token is named without asking the service;
// any other token is checked with the service at the task's api.
base::Result<AccountIdentity> ManagedIdentity(const base::Context& ctx, const CredentialLookup& lookup,
                                              const Task& task);

}  // namespace velmor::managed
