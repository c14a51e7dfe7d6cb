// The gate in front of everything that starts watching a profile's
// repositories: whether the upload approval covers the directories and
// the hook handler is installed for the agents, and setup (which asks the
// person) only when something is missing.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "ferrowick/config_store.h"
#include "watch/config.h"

namespace velmor::cmd {

struct preparedWatch {
  watch::Config config;
  ferrowick::Auth auth;  // the review credential
};

// The profile's configuration and review credential once approval and
// hooks are in place for directories (none: "." unless everything is
// approved). cmd supplies the context, the streams and, when it carries
// them, the first-time setup options; a command named "add" asks for
// each repository's identity to be approved, not only its path.
base::Result<preparedWatch> prepareWatch(cli::Command& cmd, const std::vector<std::string>& directories);

}  // namespace velmor::cmd
