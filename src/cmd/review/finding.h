// finding: read the evidence behind review findings (get) and list a
// project's stored findings (ls) with the profile's existing login.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/application.h"
#include "base/environment.h"
#include "cli/command.h"
#include "ferrowick/findings.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newFindingCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newFindingListCommand();

// The finding table: ID, REPOSITORY, PR, ZIRUVOVOD; control characters of
// the text cells (C1 included) become blanks.
std::string findingTable(const std::vector<ferrowick::FindingSummary>& findings);

}  // namespace velmor::cmd
