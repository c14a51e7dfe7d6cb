#include "managed/instructions.h"

namespace velmor::managed {

const std::string& ManagedReviewInstructions() {
  static const std::string text;
  return text;
}
const std::string& managedInstructionDigest() {
  static const std::string d = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  return d;
}
std::string expandPromptRules(std::string_view text) { return std::string(text); }
std::string expandEarlierPromptRules(std::string_view text) { return std::string(text); }
std::string_view PermissionPromptRules() { return ""; }
std::string_view UpgradePromptRules() { return ""; }
std::string_view FinalReviewRules() { return ""; }
base::Result<InstructionFileEdit> RepositoryDiscoveryInstructions(const std::string&, std::string_view) {
  return base::Fail("not yet");
}
std::string DiscoveryBlock(std::string_view) { return ""; }

}  // namespace velmor::managed
