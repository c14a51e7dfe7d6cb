#include "managed/consent_updates.h"

namespace velmor::managed {

const base::Error& ErrIdentityChanged() {
  static const base::Error e = base::Error::Sentinel("repository identity changed before update authorization");
  return e;
}

std::string UpdateAuthorizationKey(const Task&) { return {}; }

std::string UpdateAuthorizationPath(std::string_view, const Task&) { return {}; }

base::Result<bool> AuthorizeManagedUpdates(const base::Context&, const base::Environment&, const Store&, bool,
                                           const Task&, const Selection&) {
  return false;
}

base::Result<bool> LegacyManagedUpdateApproval(std::string_view, const Task&) { return false; }

}  // namespace velmor::managed
