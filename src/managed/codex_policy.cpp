#include "managed/codex_policy.h"

namespace velmor::managed {

CodexPolicyScope CodexScopeOf(const ConsentEvidence&) { return {}; }
ConsentEvidence CodexEvidenceOf(const CodexPolicyScope&) { return {}; }
std::string CodexScopeJSON(const CodexPolicyScope&) { return {}; }
std::optional<CodexPolicyScope> DecodeCodexScope(std::string_view) { return std::nullopt; }
std::string CodexPolicyBlock(bool, const CodexPolicyScope&) { return {}; }
CodexReviewPolicy CodexReviewPolicyText(bool, const ConsentEvidence&) { return {}; }
std::string RemoveCodexPolicyBlocks(std::string_view text, const std::function<bool(const CodexPolicyScope&)>&) {
  return std::string(text);
}
base::Result<std::string> CodexHome(const base::Environment&) { return base::Fail("not built yet"); }
base::Result<std::string> CodexConfigPath(const base::Environment&) { return base::Fail("not built yet"); }
base::Result<std::string> ReadCodexConfig(const std::string&) { return base::Fail("not built yet"); }
base::Result<std::string> CodexAutoReviewString(std::string_view, std::string_view) {
  return base::Fail("not built yet");
}
base::Result<std::string> CodexExtraPolicy(std::string_view) { return base::Fail("not built yet"); }
base::Result<std::string> PatchCodexAutoReviewString(std::string_view, std::string_view, std::string_view) {
  return base::Fail("not built yet");
}
std::string MergeCodexExtraPolicy(std::string_view current, const ConsentEvidence&) { return std::string(current); }
base::Result<std::string> CodexReviewerTemplateRepair(const base::Environment&, const std::string&, std::string_view) {
  return base::Fail("not built yet");
}
std::string CodexTemplateDigest(std::string_view) { return {}; }
std::string MarkCodexReviewerTemplate(std::string_view config, std::string_view) { return std::string(config); }
base::Result<CodexPolicyInspection> InspectCodexReviewPolicy(const base::Environment&, const ConsentEvidence&) {
  return base::Fail("not built yet");
}
base::Status InstallCodexReviewPolicy(const base::Context&, const base::Environment&, const ConsentEvidence&) {
  return base::Fail("not built yet");
}
base::Result<publock::Lock> LockCodexPolicy(const base::Context&, const std::string&) {
  return base::Fail("not built yet");
}
base::Status ReplaceCodexConfig(const std::string&, const std::string&, std::string_view, std::string_view,
                                const CodexConfigReplace&) {
  return base::Fail("not built yet");
}
std::string CodexReviewPolicyDecisionPath(std::string_view, const CodexReviewPolicy&) { return {}; }
base::Result<bool> CodexReviewPolicyDeclined(std::string_view, const CodexReviewPolicy*) { return false; }
base::Status DeclineCodexReviewPolicy(std::string_view, const CodexReviewPolicy*) { return base::Ok(); }

}  // namespace velmor::managed
