/*
 * Finds, removes and renames a profile's entries in the stored configuration. A profile has no
 * record of its own here: profileAuthKey tells from a key alone whose entry it is, for logins and
 * default projects alike. The existence check only loads the configuration, while removal and
 * renaming edit it in a callback given to locked().
 */
#include "ferrowick/profiles.h"

#include <map>

#include "base/build_config.h"
#include "base/text.h"
#include "ferrowick/config_store.h"

namespace velmor::ferrowick {
namespace {

// The key that a profile's key takes under the new profile name: a current
// key keeps its service part; a legacy login moves to the default
// endpoint's key.
std::string RenamedKey(const std::string& key, std::string_view oldProfile, std::string_view newProfile) {
  // Valid only for a key that profileAuthKey gave to oldProfile; a shorter key would make the
  // subtraction wrap. A key ending in ":work" loses its last four characters and gains the new
  // name.
  if (key.starts_with(kAuthKeyPrefix)) {
    return key.substr(0, key.size() - oldProfile.size()) + std::string(newProfile);
  }
  return AuthKey(build::kDefaultAPIURL, newProfile);
}

template <class Map>
bool AnyOwned(const Map& m, std::string_view profile, std::string_view legacyKey) {
  for (const auto& [k, v] : m) {
    if (profileAuthKey(k, profile, legacyKey)) return true;
  }
  return false;
}

}  // namespace

// A current key must end in a colon and the profile name, so "work" doesn't claim a key ending in
// ":homework". The strict size test keeps the index from wrapping. Legacy keys belong to "default"
// alone.
bool profileAuthKey(std::string_view key, std::string_view profile, std::string_view legacyKey) {
  if (key.starts_with(kAuthKeyPrefix)) {
    return key.size() > profile.size() && key.ends_with(profile) && key[key.size() - profile.size() - 1] == ':';
  }
  return profile == "default" && (key == build::kDefaultRegistryHost || key == legacyKey);
}

base::Result<bool> ConfigStore::ProfileExists(const std::string& profile, const std::string& legacyKey) const {
  VELMOR_ASSIGN(Config cfg, Load());
  // Only logins count; a profile with just a default project doesn't exist by this test.
  return AnyOwned(cfg.Auths, profile, legacyKey);
}

base::Status ConfigStore::RemoveProfile(const base::Context& ctx, const std::string& profile,
                                        const std::string& legacyKey) const {
  return locked(ctx, [&](Config& cfg) {
    std::erase_if(cfg.DefaultProjects, [&](const auto& e) { return profileAuthKey(e.first, profile, legacyKey); });
    std::erase_if(cfg.Auths, [&](const auto& e) { return profileAuthKey(e.first, profile, legacyKey); });
    return base::Ok();
  });
}

base::Status ConfigStore::RenameProfile(const base::Context& ctx, const std::string& oldProfile,
                                        const std::string& newProfile, const std::string& legacyKey) const {
  return locked(ctx, [&](Config& cfg) -> base::Status {
    // All refusals come before the first change to cfg. Renaming a profile that has entries to its
    // own name is refused here too.
    if (AnyOwned(cfg.DefaultProjects, newProfile, legacyKey)) {
      return base::Fail("profile " + base::Quote(newProfile) + " already has project settings");
    }
    if (AnyOwned(cfg.Auths, newProfile, legacyKey)) {
      return base::Fail("profile " + base::Quote(newProfile) + " already has credentials");
    }
    std::map<std::string, ferrowick::Auth> moved;
    for (const auto& [k, a] : cfg.Auths) {
      if (!profileAuthKey(k, oldProfile, legacyKey)) continue;
      // Several old keys can map to one new key, since legacy logins all move to the default
      // endpoint.
      if (!moved.emplace(RenamedKey(k, oldProfile, newProfile), a).second) {
        return base::Fail("profile " + base::Quote(oldProfile) +
                          " has conflicting legacy credentials; log out of the legacy login first");
      }
    }
    std::erase_if(cfg.Auths, [&](const auto& e) { return profileAuthKey(e.first, oldProfile, legacyKey); });

    // Projects follow their logins. A project filed under a legacy key
    // (only ever written by other tools) goes where its legacy login goes,
    // unless the profile's own project for that endpoint is already there.
    std::map<std::string, std::string> projects;
    std::map<std::string, std::string> legacyProjects;
    for (auto it = cfg.DefaultProjects.begin(); it != cfg.DefaultProjects.end();) {
      if (!profileAuthKey(it->first, oldProfile, legacyKey)) {
        ++it;
        continue;
      }
      auto& into = it->first.starts_with(kAuthKeyPrefix) ? projects : legacyProjects;
      into[RenamedKey(it->first, oldProfile, newProfile)] = it->second;
      it = cfg.DefaultProjects.erase(it);
    }
    // emplace leaves an existing entry alone, so the project under a current key wins over a
    // legacy one.
    for (auto& [k, p] : legacyProjects) projects.emplace(k, std::move(p));
    for (auto& [k, p] : projects) cfg.DefaultProjects[k] = std::move(p);
    for (auto& [k, a] : moved) cfg.Auths[k] = std::move(a);
    return base::Ok();
  });
}

}  // namespace velmor::ferrowick
