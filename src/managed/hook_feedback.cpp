#include "managed/hook_feedback.h"

namespace velmor::managed {

std::string HookFeedbackForAgent(const HookFeedbackInput&) { return "{}"; }
std::string HookFeedback(const HookFeedbackInput&) { return "{}"; }

}  // namespace velmor::managed
