// has-permission: whether source code of a repository may be uploaded for
// review, read from the saved upload consent (the Node installer's
// approval, else the profile's watcher consent) without changing anything.
#pragma once

#include <memory>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newHasPermissionCommand(const base::Environment& env);

}  // namespace velmor::cmd
