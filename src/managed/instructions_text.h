// The raw texts of the agent instructions and the shared prompt-rule
// sections, placeholders unexpanded and surrounding white space kept.
#pragma once

#include <string_view>

namespace velmor::managed::instructions_text {

extern const std::string_view kPermissionRules;
extern const std::string_view kUpgradeRules;
extern const std::string_view kFinalReviewRules;
// The versions wrappers before the current revision carried.
extern const std::string_view kEarlierPermissionRules;
extern const std::string_view kEarlierUpgradeRules;
extern const std::string_view kEarlierFinalReviewRules;
// The managed review instructions, with the three section placeholders
// and {{service_domain}}.
extern const std::string_view kManagedInstructions;

}  // namespace velmor::managed::instructions_text
