#include "managed/hook_adapter.h"

#include "base/json.h"

namespace velmor::managed {

const base::Error& ErrAdapterAgent() {
  static const base::Error err = base::Error::Sentinel("agent must be codex or claude");
  return err;
}

std::string AdapterCommandLine(const AdapterLine&) { return {}; }

std::string SetupScopeText(const ConsentEvidence&) { return {}; }

base::JSON HookSetupJSON(const HookSetup& setup) { return base::EncodeValue(setup); }

HookSetup InspectHookSetup(std::string_view, const ConsentEvidence&, const Task&, const base::Environment&) {
  return HookSetup{.state = "unreadable", .activation = "unverified"};
}

std::string HookSetupDecisionPath(std::string_view, const ConsentEvidence&, std::string_view, const Task&) { return {}; }

base::Status RecordHookSetupDecline(std::string_view, const ConsentEvidence&, const Task&, const base::Environment&) {
  return base::Ok();
}

base::Status ClearHookSetupDecline(std::string_view, const ConsentEvidence&, const Task&, const base::Environment&) {
  return base::Ok();
}

}  // namespace velmor::managed
