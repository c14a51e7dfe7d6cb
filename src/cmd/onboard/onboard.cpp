#include "cmd/onboard/onboard.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newOnboardCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("onboard", "Set up repository reviews and preserve a task across hook installation");
  cmd->args = cli::NoArgs;
  // onboard reset joins here
  return cmd;
}

std::string onboardingResumeCommand(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace velmor::cmd
