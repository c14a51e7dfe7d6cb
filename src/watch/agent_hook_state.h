// The Node installer's state in its manager home (state.json, and the
// uninstalling.json marker), and the two functions that turn it into what
// installed agent hooks need: the service endpoint and an upload consent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "watch/config.h"

namespace velmor::watch {

// One element of the state's grants.
struct agentUploadGrant {
  std::string Scope;  // "global" or a repository grant
  std::string API;
  std::string Repo;
  std::vector<std::string> Agents;
  base::Time ApprovedAt;
};

struct agentHookManaged {
  std::vector<std::string> Agents;
};

// A Codex reviewer policy the installer recorded as written.
struct agentCodexPolicy {
  std::string ConfigPath;
  std::string ExtraPolicy;
};

// The members of state.json read here; others are ignored.
struct agentHookState {
  int64_t Version = 0;
  std::string API;
  std::optional<agentHookManaged> Managed;
  std::map<std::string, std::string> Identities;      // API URL -> token
  std::map<std::string, std::string> CredentialDirs;  // API URL -> credential directory
  std::vector<agentUploadGrant> Grants;
  std::vector<agentCodexPolicy> CodexPolicies;
};

// The manager home: flag, else VELMOR_HOME of env, else velmor-node under
// its XDG_DATA_HOME, else .local/share/velmor-node under the home
// directory; made absolute.
base::Result<std::string> managerHome(const base::Environment& env, const std::string& flag);

// state.json of the manager home, at most 4 MiB, read as outside input (no
// link, no waiting on a FIFO); a missing file is the not-exist error.
base::Result<agentHookState> readAgentHookState(const std::string& home);

// The typed view of a state document: the one decoder of the members above
// for every reader, the installer's own included. A member of the wrong
// JSON type is the decoder's error; other keys are ignored.
base::Result<agentHookState> decodeAgentHookState(std::string_view json);

// Whether the installer is removing itself (uninstalling.json exists); a
// failure to look other than absence is an error.
base::Result<bool> installerUninstalling(const std::string& home);

// The first non-empty of the three, else the default endpoint; trailing
// "/" removed; checked as an API URL (the URL is returned with the error).
std::pair<std::string, base::Status> agentHookAPI(std::string_view flag, std::string_view env,
                                                  std::string_view stateAPI);

// The upload consent an installer grant gives the agent for the directory
// (empty: any); an error means no approval.
base::Result<Config> agentHookConsent(const std::string& apiURL, const std::string& agent,
                                             const std::string& dir, const agentHookState& state);

}  // namespace velmor::watch
