// The settings offers a task result carries beside the consent in force:
// skill wrapper upgrades, the hook adapter, Claude's review-command
// permissions, the Codex reviewer policy and its local preview. Each is
// built by the feature that owns those settings; until that feature is
// here its offer is absent, and the result says nothing about it.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "managed/consent.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// Upgrade offers for the task's skill wrappers (BootstrapUpdate records).
std::vector<base::JSON> WrapperUpgradeOffers(const Store& store, const Task& task, const base::Environment& env);

// The hook adapter's inspection and offer for this consent.
std::optional<base::JSON> HookSetupOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                         const base::Environment& env);

// The Claude review-command permission proposal for this consent.
std::optional<base::JSON> ClaudePermissionsOffer(const Store& store, const Task& task, const ConsentEvidence& consent,
                                                 const base::Environment& env);

// The Codex reviewer policy for this consent: a proposed change, if any,
// and the inspection's status.
struct CodexPolicyInspection {
  std::optional<base::JSON> proposal;
  std::optional<base::JSON> status;
  // What the proposal's decline is keyed by beside the proposal itself:
  // the configuration's policy as the inspection read it.
  std::string current_policy;
};
CodexPolicyInspection InspectCodexPolicy(const Store& store, const Task& task, const ConsentEvidence& consent,
                                         const base::Environment& env);

// Whether the user declined exactly the inspected proposal.
base::Result<bool> CodexPolicyDeclined(const Store& store, const CodexPolicyInspection& inspection);

// The local readiness report of the task's checkout when it carries a
// Codex policy preview from saved scope: for a prepare that could not
// reach the service.
std::optional<base::JSON> LocalSetupPreview(const base::Context& ctx, const Task& task, const base::Environment& env);

}  // namespace velmor::managed
