// What stands between a command that starts watching and the profile's
// first-time setup: the setup options such commands carry, the hook
// command line setup installs for the agents, and the check that consent,
// approval and hooks are all in place before watching begins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "ferrowick/config_store.h"
#include "watch/config.h"

namespace velmor::cmd {

// --yes, --browser, --no-browser (one at most) and --agent.
void addWatchSetupFlags(cli::Command& cmd);

// s in single quotes, an inner quote written '"'"'.
std::string shellQuote(std::string_view s);

// The installed hook command line up to, not including, " --agent ".
base::Result<std::string> watchHookCommand(const base::Environment& env, std::string_view api, std::string_view profile,
                                           std::string_view state);

// Whether this runs inside the Codex desktop app.
bool codexDesktopSession(const base::Environment& env);

// The agents of an --agent value: codex and claude for "both".
base::Result<std::vector<std::string>> watchAgents(std::string_view agent);

struct preparedWatch {
  watch::Config config;
  ferrowick::Auth auth;
};

// The profile's consent in force and its review credential, once the
// consent is valid, approves every directory (for `add`, by repository
// identity as well) and the hooks of the command's --agent are
// installed.
base::Result<preparedWatch> prepareWatch(cli::Command& cmd, const std::vector<std::string>& dirs);

}  // namespace velmor::cmd
