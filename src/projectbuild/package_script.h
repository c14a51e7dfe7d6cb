// Whether a project has anything for the build to run: the build script
// of its package.json.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/files.h"

namespace velmor::projectbuild {

// A package.json larger than this is refused rather than read whole.
inline constexpr std::size_t kMaxPackageJSONBytes = 16u << 20;

// Whether package.json (read through the project handle) names a build
// script. No package.json, or no "build" among its scripts, is false; a
// build script that is not a non-empty string is an error.
base::Result<bool> HasBuildScript(const base::ConfinedRoot& project);

}  // namespace velmor::projectbuild
