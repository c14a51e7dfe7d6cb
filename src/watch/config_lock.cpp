/*
 * Takes the one or two locks that guard a configuration write.
 */
#include "watch/config_lock.h"

#include "paths/paths.h"
#include "watch/watch_paths.h"

namespace velmor::watch {

base::Result<configWriteLock> lockConfigWrites(const base::Context& ctx, const std::string& consentDir,
                                               const std::string& state) {
  configWriteLock held;
  VELMOR_ASSIGN(held.consent, lifecycleLock(ctx, consentDir));
  // Cleaned paths are compared so that one directory spelled in two ways is not locked twice.
  if (paths::Clean(state) != paths::Clean(consentDir)) {
    VELMOR_ASSIGN(held.state, lifecycleLock(ctx, state));
  }
  return held;
}

}  // namespace velmor::watch
