/*
 * Holds two small clock helpers and the adapter that puts a ConfigStore behind the credential
 * interfaces commands use. The adapter keeps no state beyond the store: its methods hand their
 * arguments on and return the store's result or error unchanged, so the outcome of a
 * compare-and-set is decided there. Code that holds just an AuthStore reaches the profile and
 * default-project methods by dynamic_cast.
 */
#include "application/application.h"

namespace velmor::application {

base::Time WallNow(Clock& clock) { return base::Time::FromSys(clock.Now()); }

// The wait runs on the given clock, so whoever supplies it decides when the time is up. A clock
// that cannot make timers returns null, which becomes an error before the pointer is used. When
// ctx ends first, Wait's error is passed on; on success the time of firing is dropped.
base::Status SleepOn(const base::Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
  auto timer = clock.NewTimer(d);
  if (!timer) return base::Fail("application clock unavailable");
  auto fired = timer->Wait(ctx);
  if (!fired) return base::Fail(fired.error());
  return base::Ok();
}

base::Result<ferrowick::AuthLookup> ConfigStoreAuth::ExactAuthE(const std::string& key) {
  return store_.ExactAuthE(key);
}

base::Status ConfigStoreAuth::RemoveAuthCAS(const base::Context& ctx, const std::string& key,
                                            const ferrowick::Auth& expected) {
  return store_.RemoveAuthCAS(ctx, key, expected);
}

base::Status ConfigStoreAuth::SetAuth(const base::Context& ctx, const std::string& key,
                                      const ferrowick::Auth& auth) {
  return store_.SetAuth(ctx, key, auth);
}

base::Status ConfigStoreAuth::SetAuthCAS(const base::Context& ctx, const std::string& key,
                                         const ferrowick::Auth& expected, bool expectPresent,
                                         const ferrowick::Auth& next) {
  return store_.SetAuthCAS(ctx, key, expected, expectPresent, next);
}

base::Result<ferrowick::AuthLookup> ConfigStoreAuth::StoredAuthE(const std::string& key) {
  return store_.StoredAuthE(key);
}

base::Result<bool> ConfigStoreAuth::ProfileExists(const std::string& profile, const std::string& legacyKey) {
  return store_.ProfileExists(profile, legacyKey);
}

base::Status ConfigStoreAuth::RemoveProfile(const base::Context& ctx, const std::string& profile,
                                            const std::string& legacyKey) {
  return store_.RemoveProfile(ctx, profile, legacyKey);
}

base::Status ConfigStoreAuth::RenameProfile(const base::Context& ctx, const std::string& oldProfile,
                                            const std::string& newProfile, const std::string& legacyKey) {
  return store_.RenameProfile(ctx, oldProfile, newProfile, legacyKey);
}

base::Result<std::string> ConfigStoreAuth::DefaultProject(const std::string& key) {
  return store_.DefaultProject(key);
}

base::Status ConfigStoreAuth::SetDefaultProject(const base::Context& ctx, const std::string& key,
                                                const std::string& project) {
  return store_.SetDefaultProject(ctx, key, project);
}

}  // namespace velmor::application
