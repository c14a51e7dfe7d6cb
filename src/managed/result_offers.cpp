#include "managed/result_offers.h"

#include <chrono>

#include "managed/bootstrap.h"

namespace velmor::managed {

std::vector<base::JSON> WrapperUpgradeOffers(const Store& store, const Task& task, const base::Environment& env) {
  base::Time now = store.now ? store.now() : base::Time::FromSys(std::chrono::system_clock::now());
  return ManagedBootstrapUpdates(env, store.root, task, now);
}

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
