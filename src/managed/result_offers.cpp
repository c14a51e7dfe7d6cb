#include "managed/result_offers.h"

#include "managed/hook_adapter.h"

namespace velmor::managed {

std::vector<base::JSON> WrapperUpgradeOffers(const Store&, const Task&, const base::Environment&) { return {}; }

std::optional<base::JSON> HookSetupOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                         const base::Environment& env) {
  return HookSetupJSON(InspectHookSetup(store.root, consent, task, env));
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
