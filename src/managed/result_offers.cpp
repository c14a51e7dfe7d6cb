/*
 * Produces the optional settings offers of a task result as JSON, by running a feature's
 * inspection and encoding its outcome. The Codex policy takes two steps: InspectCodexPolicy
 * returns a status and perhaps a proposal, and CodexPolicyDeclined takes that same inspection to
 * look up the user's earlier decision. LocalSetupPreview instead relies on a preflight report.
 */
#include "managed/result_offers.h"

#include "managed/claude_permissions.h"
#include "managed/codex_policy.h"
#include "managed/hook_adapter.h"
#include "managed/preflight.h"

namespace velmor::managed {

std::vector<base::JSON> WrapperUpgradeOffers(const Store&, const Task&, const base::Environment&) { return {}; }

std::optional<base::JSON> HookSetupOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                         const base::Environment& env) {
  return HookSetupJSON(InspectHookSetup(store.root, consent, task, env));
}

std::optional<base::JSON> ClaudePermissionsOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                                 const base::Environment& env) {
  return ClaudePermissionsJSON(ProposedClaudePermissions(store, env, consent, task));
}

namespace result_offers {

constexpr std::string_view kCodexStatusAction =
    "Configuration inspection cannot verify the running Codex reviewer. After an accepted policy installation, "
    "reload or restart Codex and verify an ordinary permitted Velmor operation in a fresh session; retain host and "
    "organization restrictions.";

}  // namespace result_offers

CodexPolicyInspection InspectCodexPolicy(const Store&, const Task&, const ConsentEvidence& consent,
                                         const base::Environment& env) {
  CodexPolicyInspection out;
  // The status starts out as the failure record, so a failed inspection has only its error to add.
  // Success overwrites config_path and state, while activation stays "unverified" either way.
  base::JSON status = base::JSON::object();
  status["action"] = std::string(result_offers::kCodexStatusAction);
  status["config_path"] = "";
  status["state"] = "unreadable";
  status["activation"] = "unverified";
  auto inspected = InspectCodexReviewPolicy(env, consent);
  if (!inspected) {
    status["error"] = inspected.error().message();
  } else {
    status["config_path"] = inspected->policy.config_path;
    status["state"] = inspected->policy.state;
    out.current_policy = inspected->policy.current_policy;
    // A proposal is set after every successful inspection, whatever its state, so callers must
    // check the state before offering it.
    out.proposal = base::EncodeValue(inspected->policy);
  }
  out.status = std::move(status);
  return out;
}

base::Result<bool> CodexPolicyDeclined(const Store& store, const CodexPolicyInspection& inspection) {
  // Without a proposal there is nothing to have declined, so the store is not consulted.
  if (!inspection.proposal) return false;
  CodexReviewPolicy proposal;
  const base::JSON& p = *inspection.proposal;
  proposal.extra_policy = p.value("extra_policy", "");
  proposal.config_path = p.value("config_path", "");
  // This text comes from the inspection, not the proposal's JSON, because the decline is keyed by
  // both.
  proposal.current_policy = inspection.current_policy;
  return CodexReviewPolicyDeclined(store.root, &proposal);
}

std::optional<base::JSON> LocalSetupPreview(const base::Context& ctx, const Task& task, const base::Environment& env) {
  auto report =
      Preflight(ctx, env, {.api = task.api, .profile = task.profile, .agent = task.agent, .repo = task.repo});
  // A failed preflight gives no preview rather than an error.
  if (!report) return std::nullopt;
  for (const auto& entry : (*report)["saved_consents"]) {
    // One consent entry with a preview is enough, and the whole report is returned, not just that
    // entry.
    if (entry.contains("codex_review_policy_preview")) return std::move(*report);
  }
  return std::nullopt;
}

}  // namespace velmor::managed
