#include "managed/claude_permissions.h"

namespace velmor::managed {

std::string ManagedSetupScope(const ConsentEvidence&) { return {}; }
std::string ClaudeClassifierPolicy(const ConsentEvidence&) { return {}; }
bool RecognizedClaudeClassifierPolicy(std::string_view) { return false; }
base::JSON ClaudePermissionsJSON(const ClaudePermissions&) { return base::JSON::object(); }
base::Result<std::string> ClaudePermissionPath(const base::Environment&) { return base::Fail("not yet"); }
base::Result<ClaudeSettings> ReadClaudePermissionConfig(const std::string&) { return base::Fail("not yet"); }
ClaudePermissions InspectClaudePermissions(const base::Environment&, const ConsentEvidence*) { return {}; }
base::Result<std::string> ClaudePermissionDecisionPath(const Store&, const base::Environment&, const ConsentEvidence&,
                                                       const Task&) {
  return base::Fail("not yet");
}
base::Status RecordClaudePermissionDecline(const std::string&) { return base::Fail("not yet"); }
ClaudePermissions ProposedClaudePermissions(const Store&, const base::Environment&, const ConsentEvidence&,
                                            const Task&) {
  return {};
}
base::Status InstallClaudePermissionsWithWriters(const Store&, const base::Environment&, const ClaudeSettingsWriter&,
                                                 const ClaudeReceiptWriter&, const ConsentEvidence*) {
  return base::Fail("not yet");
}
base::Status InstallClaudePermissions(const Store&, const base::Environment&, const ConsentEvidence*) {
  return base::Fail("not yet");
}
std::string ClaudePermissionReceiptPath(std::string_view, std::string_view) { return {}; }

}  // namespace velmor::managed
