/*
 * Resolves credentials in layers, where an empty value hands over to the next source while an
 * error ends the search. watchToken takes a token from the environment if it may; otherwise
 * watchCredentialProfile supplies the directory whose config.json is read and the profile that,
 * with the API URL, forms the key in it. A managed state skips the environment, the flag and the
 * settings file, which leaves the recorded directory and the stored credential to decide.
 */
#include "cmd/watch/watch_credentials.h"

#include <algorithm>

#include "base/text.h"
#include "cmd/settings.h"
#include "ferrowick/config_store.h"
#include "hooks/hypotheses.h"
#include "paths/paths.h"

namespace velmor::cmd {
namespace watch_credentials {

bool credentialProfileName(std::string_view p) {
  return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A missing key and an empty value look the same to the callers, which treat both as "not
// recorded".
std::string entryFor(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

base::Result<std::string> profileOf(cli::Command& cmd, const base::Environment& env, const std::string& dir,
                                    const watch::watchEnvironment& file) {
  // The flag's value skips the trimming and lower-casing below: --profile Work is refused by
  // credentialProfileName, while VELMOR_PROFILE=Work becomes "work".
  if (cmd.ParsedFlags().Changed("profile")) return cmd.ParsedFlags().GetString("profile");
  std::string profile = watch::watchEnvironmentValue(file, env, "VELMOR_PROFILE");
  if (profile.empty()) {
    Settings settings(paths::Join({dir, std::string(kSettingsFile)}));
    VELMOR_TRY(settings.ReadFile());
    profile = settings.GetString("profile");
  }
  if (profile.empty()) profile = "default";
  return base::ToLower(base::TrimSpace(profile));
}

}  // namespace watch_credentials

base::Result<watchCredentials> watchCredentialProfile(cli::Command& cmd, const base::Environment& env,
                                                      const std::string& apiURL, const watch::watchEnvironment& file,
                                                      const watch::agentHookState& state) {
  using namespace watch_credentials;
  if (state.Managed) {
    std::string dir = entryFor(state.CredentialDirs, apiURL);
    // The URLs are compared as text, so a trailing slash is enough to differ; dir.empty() has to
    // be tested before front().
    if (apiURL != state.API || dir.empty() || dir.front() != '/') {
      return base::Fail("invalid managed Velmor credential directory");
    }
    return watchCredentials{std::move(dir), "default"};
  }
  std::string dir = watch::watchEnvironmentValue(file, env, "VELMOR_CONFIG_DIR");
  if (dir.empty()) dir = entryFor(state.CredentialDirs, apiURL);
  if (dir.empty()) {
    VELMOR_ASSIGN(dir, paths::ConfigDir(env));
  }
  // Must precede profileOf, which reads the settings file inside this directory.
  VELMOR_ASSIGN(dir, paths::Absolute(dir));
  VELMOR_ASSIGN(std::string profile, profileOf(cmd, env, dir, file));
  if (!credentialProfileName(profile)) return base::Fail("invalid credential profile");
  return watchCredentials{std::move(dir), std::move(profile)};
}

base::Result<std::string> watchToken(cli::Command& cmd, const base::Environment& env, const std::string& apiURL,
                                     const watch::watchEnvironment& file, const watch::agentHookState& state) {
  using namespace watch_credentials;
  std::string candidate = watch::watchEnvironmentValue(file, env, "VELMOR_TOKEN");
  if (!state.Managed && !candidate.empty()) return candidate;
  VELMOR_ASSIGN(watchCredentials where, watchCredentialProfile(cmd, env, apiURL, file, state));
  ferrowick::ConfigStore store;
  store.Path = paths::Join({where.directory, "config.json"});
  const std::string key = ferrowick::AuthKey(apiURL, where.profile);
  VELMOR_ASSIGN(ferrowick::AuthLookup current, store.ExactAuthE(key));
  if (current.found && !current.auth.Token.empty()) return current.auth.Token;
  // Reached when no usable current credential exists; this second lookup tells an expired login
  // from one that was never stored, as the two need different advice.
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, store.StoredAuthE(key));
  if (stored.found) {
    if (state.Managed) return base::Fail("managed Velmor credential expired");
    return base::Failf(
        "saved account credentials have expired; run velmor --api-url {} --profile {} login --device, then start a "
        "new coding request",
        hooks::shellWord(apiURL), hooks::shellWord(where.profile));
  }
  if (state.Managed) return base::Fail("managed Velmor credential missing");
  // Consulted after the store has no entry at all, so an expired login is reported and not
  // silently replaced by the recorded identity.
  std::string identity = entryFor(state.Identities, apiURL);
  if (!identity.empty()) return identity;
  return base::Fail("credentials are missing; run npx @brastwick/velmor onboard");
}

base::Result<std::string> defaultManagerHome(const base::Environment& env) { return watch::managerHome(env, ""); }

}  // namespace velmor::cmd
