#include "managed/identity.h"

namespace velmor::managed {

const base::Error& ErrAccountLoginRequired() {
  static const base::Error e = base::Error::Sentinel("account login required");
  return e;
}

const base::Error& ErrAccountIdentityMissing() {
  static const base::Error e = base::Error::Sentinel("account identity missing");
  return e;
}

base::Result<AccountIdentity> ManagedIdentity(const base::Context&, const CredentialLookup&, const Task&) {
  return base::Fail(ErrAccountLoginRequired());
}

}  // namespace velmor::managed
