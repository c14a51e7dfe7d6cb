// The locks every writer of a profile's config.json holds. In a
// side-by-side runtime the consent file lives in the consent directory
// while each runtime's lifecycle runs under its own state directory's
// lock; a writer holding only one of the two could write back a copy the
// other had already replaced.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "publock/publock.h"

namespace velmor::watch {

// Held "watch-lifecycle" locks; released when the value goes.
struct configWriteLock {
  publock::Lock consent;
  publock::Lock state;  // empty when the state directory is the consent directory
};

// Takes "watch-lifecycle" of the consent directory, then of the state
// directory when that is another one (always in this order, so two
// writers never wait on each other crosswise), each as lifecycleLock does.
base::Result<configWriteLock> lockConfigWrites(const base::Context& ctx, const std::string& consentDir,
                                               const std::string& state);

}  // namespace velmor::watch
