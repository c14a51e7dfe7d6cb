// project: the projects (teams) of the profile's login, and the default
// project stored per API URL and profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "ferrowick/accounts.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newProjectCommand(const base::Environment& env);

// The table of project ls: a marker column, SLUG and NAME, aligned with
// blanks (tab width 4, padding 2).
std::string projectTable(const std::vector<ferrowick::Team>& projects, const std::string& defaultProject);

}  // namespace velmor::cmd
