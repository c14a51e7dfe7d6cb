#include "managed/consent.h"

namespace velmor::managed {

const base::Error& ErrIntegrationAgent() {
  static const base::Error e = base::Error::Sentinel("integration approval requires a codex or claude agent");
  return e;
}

std::string ManagedConsentPath(std::string_view, const Task&) { return {}; }
std::string IntegrationConsentPath(std::string_view, const Task&) { return {}; }
base::Status RecordManagedConsent(const Store&, std::string_view, const Task&) { return base::Ok(); }
base::Status RecordIntegrationConsent(const Store&, std::string_view, bool, const Task&) { return base::Ok(); }
base::Status RevokeManagedConsent(const Store&, const Task&) { return base::Ok(); }
base::Result<ConsentLookup> ReadManagedConsent(std::string_view, const Task&) { return ConsentLookup{}; }
base::Result<std::optional<ConsentEvidence>> SavedConsentEvidence(std::string_view, const Task&) {
  return std::optional<ConsentEvidence>{};
}
base::Result<bool> ManagedConsent(const Store&, bool, const Task&) { return false; }

}  // namespace velmor::managed
