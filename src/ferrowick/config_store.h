// The per-user credential store: config.json in the configuration
// directory, holding the logins obtained from the service and the default
// project of each. Changes take an exclusive flock on "config.json.lock",
// load, change and replace the file atomically; reads take no lock and
// rely on the replacement being a rename. Every change waits for the lock
// only as long as the caller's context lives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::ferrowick {

// One stored credential. Members are omitted from the file when empty.
struct Auth {
  std::string Token;
  std::string ClientID;
  std::string ExpiresAt;  // RFC 3339; empty = does not expire
  std::string RegistryHost;
  std::string RegistryNamespace;
  std::string Namespace;
  std::string Team;

  bool operator==(const Auth&) const = default;
};

// The document of the credential file.
struct Config {
  std::map<std::string, Auth> Auths;
  std::map<std::string, std::string> DefaultProjects;  // omitted when empty
};

// A credential looked up by key, and whether there was a usable one.
struct AuthLookup {
  Auth auth;
  bool found = false;
};

// "credential compare-and-swap conflict": the sentinel that the
// compare-and-swap operations wrap with ": <key>".
const base::Error& errCredentialConflict();

// The key under which the credential of an API URL and a profile is kept:
// "auth:v2:<byte length>:<canonical service URL>:<profile>". An empty
// service is the built-in endpoint.
inline constexpr std::string_view kAuthKeyPrefix = "auth:v2:";
std::string AuthKey(std::string_view service, std::string_view profile);

// The canonical form of a service URL used in credential keys, or
// "invalid:<text>" when it does not parse.
std::string canonicalService(std::string_view service);

// The API base URL to use: the argument, else VELMOR_API_URL of env, else
// the built-in endpoint; trimmed and without trailing "/".
std::string ResolveAPIURL(std::string_view apiURL, const base::Environment& env);

// The same choice as written, trailing "/" kept: the development runtime
// asks whether the URL given was exactly ".../api".
std::string GivenAPIURL(std::string_view apiURL, const base::Environment& env);

// VELMOR_REGISTRY_HOST of env, else the built-in registry host.
std::string ResolveRegistryHost(const base::Environment& env);

class ConfigStore {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  std::string Path;        // absolute path of config.json
  std::string LegacyPath;  // read-only legacy credential file; empty = none
  bool ReadOnly = false;
  // The registry host whose single login AuthE falls back to; empty: the
  // built-in registry host.
  std::string RegistryHost;
  // The clock of the expiry check; the system clock when empty.
  NowFunc Now;

  base::Result<Config> Load() const;
  base::Status Save(const base::Context& ctx, const Config& cfg) const;

  base::Status SetAuth(const base::Context& ctx, const std::string& key, const ferrowick::Auth& auth) const;
  base::Status SetAuthCAS(const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                          bool expectPresent, const ferrowick::Auth& next) const;
  // The removed credential (empty when absent) and whether it was present.
  base::Result<AuthLookup> RemoveAuth(const base::Context& ctx, const std::string& key) const;
  base::Status RemoveAuthCAS(const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected) const;

  // The usable credential under exactly this key (token set, not expiring
  // within 30 s).
  base::Result<AuthLookup> ExactAuthE(const std::string& key) const;
  // As ExactAuthE, falling back to the single login for the registry host
  // when the key is that host.
  base::Result<AuthLookup> AuthE(const std::string& key) const;
  // AuthE with errors reported as not found.
  AuthLookup Auth(const std::string& key) const;
  // The entry as stored, without any check.
  base::Result<AuthLookup> StoredAuthE(const std::string& key) const;

  base::Result<std::string> DefaultProject(const std::string& key) const;
  base::Status SetDefaultProject(const base::Context& ctx, const std::string& key, const std::string& project) const;

  // Profiles: names are passed trimmed, lower-cased and validated. The
  // legacy key is the registry host the command layer resolved.
  base::Result<bool> ProfileExists(const std::string& profile, const std::string& legacyKey) const;
  base::Status RemoveProfile(const base::Context& ctx, const std::string& profile, const std::string& legacyKey) const;
  base::Status RenameProfile(const base::Context& ctx, const std::string& oldProfile, const std::string& newProfile,
                             const std::string& legacyKey) const;

 private:
  // The locked read-modify-write that every change runs in.
  base::Status locked(const base::Context& ctx, const std::function<base::Status(Config&)>& change) const;
  base::Status saveUnlocked(Config cfg) const;
  base::Result<AuthLookup> validateAuth(const ferrowick::Auth& auth) const;
};

// Path = config.json in the user configuration directory of env,
// LegacyPath = ~/.quillon/config.json.
base::Result<ConfigStore> DefaultConfigStore(const base::Environment& env);

}  // namespace velmor::ferrowick
