// Directory flushes of the publication: names a directory gained or lost
// reach stable storage before the next step relies on them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velmor::distpublish {

// One flush of the directory dir is open on.
base::Status syncProjectRoot(const base::ConfinedRoot& dir);
// Up to three flushes, success at the first that succeeds; after the third
// failure a PublicationDurabilityError for phase with the last failure.
base::Status syncRootDurable(const base::ConfinedRoot& dir, std::string_view phase);

}  // namespace velmor::distpublish
