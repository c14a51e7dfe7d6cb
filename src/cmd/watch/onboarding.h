// The watch step of onboarding: for one repository it completes consent
// and hooks, lifts a pause when asked to, registers the repository and
// makes sure a background watcher of the current consent runs. Not part of
// the command tree: onboarding builds it, gives it its context (with what
// the root settled) and streams, and runs it with the repository.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newOnboardingWatchCommand();

}  // namespace velmor::cmd
