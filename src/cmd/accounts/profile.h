// profile: list, add, select, remove and rename connection profiles.
// Listing, adding and selecting touch only settings.yaml; removing and
// renaming change the credential store first, then settings.yaml.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newProfileCommand(const base::Environment& env);

}  // namespace velmor::cmd
