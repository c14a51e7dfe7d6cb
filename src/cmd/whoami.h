// whoami: the profile and service in use and the account signed in there.
#pragma once

#include <memory>
#include <string>

#include "application/application.h"
#include "base/json.h"
#include "cli/command.h"
#include "ferrowick/accounts.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWhoamiCommand(application::App& app, std::string& apiURL, std::string& profile);

// The JSON form of the account: empty members left out, except the team,
// organization and subscription records, which are always written.
base::JSON whoamiAccountJSON(const ferrowick::WhoamiResponse& account);

}  // namespace velmor::cmd
