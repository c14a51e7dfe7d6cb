#include "managed/result_offers.h"

#include "managed/claude_permissions.h"
#include "managed/preflight.h"

namespace velmor::managed {

std::vector<base::JSON> WrapperUpgradeOffers(const Store&, const Task&, const base::Environment&) { return {}; }

std::optional<base::JSON> HookSetupOffer(const Store&, const Task&, const ConsentEvidence&, const base::Environment&) {
  return std::nullopt;
}

std::optional<base::JSON> ClaudePermissionsOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                                 const base::Environment& env) {
  return ClaudePermissionsJSON(ProposedClaudePermissions(store, env, consent, task));
}

CodexPolicyInspection InspectCodexPolicy(const Store&, const Task&, const ConsentEvidence&, const base::Environment&) {
  return {};
}

base::Result<bool> CodexPolicyDeclined(const Store&, const base::JSON&) { return false; }

std::optional<base::JSON> LocalSetupPreview(const base::Context& ctx, const Task& task, const base::Environment& env) {
  auto report =
      Preflight(ctx, env, {.api = task.api, .profile = task.profile, .agent = task.agent, .repo = task.repo});
  if (!report) return std::nullopt;
  for (const auto& entry : (*report)["saved_consents"]) {
    if (entry.contains("codex_review_policy_preview")) return std::move(*report);
  }
  return std::nullopt;
}

}  // namespace velmor::managed
