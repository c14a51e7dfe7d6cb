#include "managed/result_offers.h"

namespace velmor::managed {

std::vector<base::JSON> WrapperUpgradeOffers(const Store&, const Task&, const base::Environment&) { return {}; }

std::optional<base::JSON> HookSetupOffer(const Store&, const Task&, const ConsentEvidence&, const base::Environment&) {
  return std::nullopt;
}

std::optional<base::JSON> ClaudePermissionsOffer(const Store&, const Task&, const ConsentEvidence&,
                                                 const base::Environment&) {
  return std::nullopt;
}

CodexPolicyInspection InspectCodexPolicy(const Store&, const Task&, const ConsentEvidence&, const base::Environment&) {
  return {};
}

base::Result<bool> CodexPolicyDeclined(const Store&, const base::JSON&) { return false; }

std::optional<base::JSON> LocalSetupPreview(const base::Context&, const Task&, const base::Environment&) {
  return std::nullopt;
}

}  // namespace velmor::managed
