// has-permission: whether source code of a repository may be uploaded for
// review, read from the saved upload consent (the Node installer's
// approval, else the profile's watcher consent) without changing anything.
#pragma once

#include <memory>
#include <string>

#include "application/application.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newHasPermissionCommand();

// The review credential for status and permission checks: the profile's
// login, else the anonymous review token of anonymous.json in the consent
// directory (none when the file is missing). A record of another service
// or profile, or with another token form, is "invalid anonymous review
// state".
base::Result<std::string> watchStatusAuth(const application::App& app, const std::string& apiURL,
                                          const std::string& profile, const std::string& consentDir);

}  // namespace velmor::cmd
