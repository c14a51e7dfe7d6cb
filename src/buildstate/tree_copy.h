// The guarded copies of the build: every directory entered and every file
// opened without following a link, each file checked to be the one the
// walk saw and copied within its size, the work bounded by limits, and the
// caller's context tested between entries and between reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::buildstate {

// Bounds of one copy; reaching a bound exactly is allowed. Tests lower
// them instead of building trees of a quarter of a million files.
struct CopyLimits {
  // Regular files and dependency links (directories do not count).
  std::uint64_t entries = 250000;
  // Sizes of regular files as the walk saw them.
  std::uint64_t file_bytes = std::uint64_t{4} << 30;
  // Per dependency link, the length of its path plus that of its target.
  std::uint64_t link_metadata = std::uint64_t{64} << 20;
};

// Copies the tree below source into dest (the build output into a fresh
// stage directory). Only directories and regular files are accepted; dest
// keeps its own mode. Directories are made writable and get the source's
// permission bits once their contents are in, so that a read-only
// directory can be copied by its owner. A tree without a regular file is
// "build produced an empty dist/".
base::Status CopyRootTree(const base::Context& ctx, const base::ConfinedRoot& source, const base::ConfinedRoot& dest,
                          const CopyLimits& limits = {});

// Removes the directory at path with everything below it, following no
// link and making directories writable before emptying them. A missing
// path is success.
base::Status RemoveTree(const std::string& path);
// The same for rel below root, its parent resolved confined: a link at rel
// is removed itself, never what it leads to.
base::Status RemoveTreeBelow(const base::ConfinedRoot& root, std::string_view rel);

}  // namespace velmor::buildstate
