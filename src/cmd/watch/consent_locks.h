// The locks every writer of a profile's config.json holds. A versioned
// runtime's state directory has a lifecycle lock of its own beside the
// consent directory's, and writers that took only one of them could each
// write back a copy the other had already replaced; so every writer takes
// the consent directory's lock first, then the state directory's, and one
// lock when the two are the same directory.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "publock/publock.h"

namespace velmor::cmd {

struct consentWriteLocks {
  publock::Lock consent;
  publock::Lock state;  // empty when the state directory is the consent directory
};

// Takes both "watch-lifecycle" locks in that order. The locks go when the
// value does.
base::Result<consentWriteLocks> lockConsentWriters(const base::Context& ctx, const std::string& consentDir,
                                                   const std::string& state);

}  // namespace velmor::cmd
