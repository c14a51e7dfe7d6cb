// `onboard`: what a user, or a coding agent for the user, runs to put a
// repository under automatic review (consent, hooks, watcher, the task kept
// across the hook installation, the instruction block, the next step), and
// the two modes agents use afterwards: the live-hook check and the refresh
// of a running watcher after an update.
#pragma once

#include <memory>
#include <string>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newOnboardCommand(const base::Environment& env);

// The shell line that resumes the agent's conversation in the repository
// root (the session's, or the last one without a session).
std::string onboardingResumeCommand(const std::string& root, const std::string& agent, const std::string& session);

}  // namespace velmor::cmd
