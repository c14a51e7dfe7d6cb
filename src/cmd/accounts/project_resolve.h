// Which project a command that reads project data uses: the one named on
// the command line, else the profile's stored default, else the account's
// only project.
#pragma once

#include <string>
#include <vector>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"

namespace velmor::cmd {

using application::defaultProjectStore;

// The capability of the application's credential store; "credential store
// does not support default projects" without it.
base::Result<std::shared_ptr<defaultProjectStore>> projectDefaults(const std::shared_ptr<application::AuthStore>& auth);

// The account's teams from whoami, or its single team when no list is given.
base::Result<std::vector<ferrowick::Team>> accessibleProjects(const base::Context& ctx, const std::string& token,
                                                              const ferrowick::Client& client);

// The project slug for a finding query (see the header comment).
base::Result<std::string> resolveReviewProject(const base::Context& ctx, const std::string& apiURL,
                                               const std::string& profile, const std::string& project,
                                               const application::Dependencies& deps, const std::string& token);

}  // namespace velmor::cmd
