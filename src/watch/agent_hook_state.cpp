/*
 * Reads the stored hook state and turns its upload grants into a watch Config for one agent.
 * managerHome finds the directory, readAgentHookState decodes state.json in it, and agentHookAPI
 * picks the service URL, the value agentHookConsent matches against the grants. A Config comes
 * back only if a dated grant for that URL covers the request; otherwise the result is an error.
 */
#include "watch/agent_hook_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/build_config.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::watch {

base::Status DecodeJSON(base::ObjectReader& r, agentUploadGrant& g) {
  r.Field("scope", g.Scope);
  r.Field("api", g.API);
  r.Field("repo", g.Repo);
  r.Field("agents", g.Agents);
  r.Field("approvedAt", g.ApprovedAt);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, agentHookManaged& m) {
  r.Field("agents", m.Agents);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, agentCodexPolicy& p) {
  r.Field("configPath", p.ConfigPath);
  r.Field("extraPolicy", p.ExtraPolicy);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, agentHookState& s) {
  r.Field("version", s.Version);
  r.Field("api", s.API);
  r.Field("managed", s.Managed);
  r.Field("identities", s.Identities);
  r.Field("credentialDirs", s.CredentialDirs);
  r.Field("grants", s.Grants);
  r.Field("codexPolicies", s.CodexPolicies);
  return r.Finish();
}

base::Result<std::string> managerHome(const base::Environment& env, const std::string& flag) {
  std::string home = flag;
  // A later source is used only while home is still empty: flag, VELMOR_HOME, XDG_DATA_HOME, then
  // the user's home. Failing to find the home directory is therefore an error only when the first
  // three are empty.
  if (home.empty()) home = env.Get("VELMOR_HOME");
  if (home.empty()) {
    std::string data = env.Get("XDG_DATA_HOME");
    if (!data.empty()) home = paths::Join({data, "velmor-node"});
  }
  if (home.empty()) {
    VELMOR_ASSIGN(std::string user, paths::HomeDir(env));
    home = paths::Join({user, ".local", "share", "velmor-node"});
  }
  return paths::Absolute(home);
}

base::Result<agentHookState> readAgentHookState(const std::string& home) {
  VELMOR_ASSIGN(std::string data, ReadBytes(paths::Join({home, "state.json"})));
  return decodeAgentHookState(data);
}

base::Result<agentHookState> decodeAgentHookState(std::string_view json) {
  agentHookState st;
  VELMOR_ASSIGN(base::JSON doc, base::Parse(json));
  VELMOR_TRY(base::Decode(doc, st));
  return st;
}

base::Result<bool> installerUninstalling(const std::string& home) {
  const std::string path = paths::Join({home, "uninstalling.json"});
  struct stat st {};
  // lstat does not follow links, so even a dangling link with this name counts. An error other
  // than ENOENT is passed on, so a directory that cannot be searched is not taken for a plain no.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Error::Errno("lstat", path, errno));
}

std::pair<std::string, base::Status> agentHookAPI(std::string_view flag, std::string_view env,
                                                  std::string_view stateAPI) {
  std::string api(!flag.empty() ? flag : !env.empty() ? env : !stateAPI.empty() ? stateAPI : build::kDefaultAPIURL);
  while (!api.empty() && api.back() == '/') api.pop_back();
  base::Status checked = ferrowick::ValidateAPIURL(api);
  // The URL is returned even when the check fails, so the caller has to look at the status.
  return {api, std::move(checked)};
}

base::Result<Config> agentHookConsent(const std::string& apiURL, const std::string& agent,
                                             const std::string& dir, const agentHookState& state) {
  auto has = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  if (state.Managed && (apiURL != state.API || !has(state.Managed->Agents, agent))) {
    return base::Fail("agent or service is outside managed Velmor policy");
  }
  Config cfg;
  cfg.Version = kConfigVersion;
  cfg.ExplicitConsent = true;
  cfg.AllChanges = true;
  cfg.API = apiURL;
  cfg.Profile = "node-" + agent;
  for (const auto& g : state.Grants) {
    // A grant without an approval time counts as not given.
    if (g.API != apiURL || g.ApprovedAt.IsZero()) continue;
    if (g.Scope == "global") {
      cfg.AllRepositories = true;
      cfg.ConsentedAt = g.ApprovedAt;
      break;
    }
    if (has(g.Agents, agent) && !g.Repo.empty()) {
      cfg.Directories.push_back(g.Repo);
      // With dir set, only the grant for exactly that path dates the consent. Grants for /a and /b
      // with a dir of /c fill Directories but leave ConsentedAt zero, which fails below. With no
      // dir, the last matching grant sets the time.
      if (dir.empty() || g.Repo == dir) cfg.ConsentedAt = g.ApprovedAt;
    }
  }
  if (cfg.ConsentedAt.IsZero()) {
    return base::Fail("upload approval is required for this service; run the installer’s onboard command");
  }
  return cfg;
}

}  // namespace velmor::watch
