// Which credential directory and profile an agent-driven watcher of a
// checkout uses: from the installer state, the checkout's .velmor.env, the
// process environment, the global --profile flag and the settings file.
#pragma once

#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "watch/agent_hook_state.h"
#include "watch/watch_env.h"

namespace velmor::cmd {

struct watchCredentials {
  std::string directory;  // absolute
  std::string profile;
};

// A managed installation uses the directory the installer recorded for
// apiURL (which must be its service) and the default profile. Otherwise
// the directory is VELMOR_CONFIG_DIR (file, else process), the state's
// entry for apiURL, or the user's configuration directory; the profile is
// --profile as given, else VELMOR_PROFILE, the settings file's profile or
// "default", trimmed and lower-cased.
base::Result<watchCredentials> watchCredentialProfile(cli::Command& cmd, const base::Environment& env,
                                                      const std::string& apiURL, const watch::watchEnvironment& file,
                                                      const watch::agentHookState& state);

}  // namespace velmor::cmd
