/*
 * Takes the lifecycle locks of two directories in a fixed order and returns them as one value.
 */
#include "cmd/watch/consent_locks.h"

#include "paths/paths.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

base::Result<consentWriteLocks> lockConsentWriters(const base::Context& ctx, const std::string& consentDir,
                                                   const std::string& state) {
  consentWriteLocks held;
  VELMOR_ASSIGN(held.consent, watch::lifecycleLock(ctx, consentDir));
  // Cleaned spellings are compared, so /a/b/ and /a/b lead to one lock, not a second request for
  // it.
  if (paths::Clean(consentDir) != paths::Clean(state)) {
    VELMOR_ASSIGN(held.state, watch::lifecycleLock(ctx, state));
  }
  return held;
}

}  // namespace velmor::cmd
