// Where the project build keeps its state: one directory per project
// below a root in the user's cache directory, holding the build journal.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace velmor::buildstate {

// The build-state root for a setting (empty: "build-state" in the cache
// directory), absolute, with the links of its deepest existing ancestor
// resolved and the missing elements appended again. Creates nothing.
base::Result<std::string> ResolveBuildStateDir(std::string_view setting, const base::Environment& env);

}  // namespace velmor::buildstate
