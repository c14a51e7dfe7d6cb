// The unified diff of a snapshot manifest, as the review run and the edit
// scope compute it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

// The one place the watcher turns a manifest into diff text.
base::Result<std::string> snapshotDiff(const base::Context& ctx, const base::Environment& env,
                                       const sourcesnapshot::Manifest& m);

}  // namespace velmor::sessionwatch
