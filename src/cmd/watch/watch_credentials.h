// Which credential directory, profile and token an agent-driven watcher of
// a checkout uses: from the installer state, the checkout's .velmor.env,
// the process environment, the global --profile flag, the settings file
// and the credential store; and where the installer keeps its state.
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

// The bearer token: VELMOR_TOKEN (file, else process) unless the state is
// managed; otherwise, or when that is empty, the current stored credential
// of apiURL and the profile of watchCredentialProfile, else the state's
// identity for apiURL. Missing and expired credentials fail with the
// command the user runs next.
base::Result<std::string> watchToken(cli::Command& cmd, const base::Environment& env, const std::string& apiURL,
                                     const watch::watchEnvironment& file, const watch::agentHookState& state);

// The installer's state directory when no flag names one: VELMOR_HOME,
// else velmor-node under the user's data directory.
base::Result<std::string> defaultManagerHome(const base::Environment& env);

}  // namespace velmor::cmd
