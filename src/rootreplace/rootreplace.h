// Moves a fully written temporary file into place below a confined root so
// that after a crash the target holds the old or the complete new content,
// and the move is on stable storage once the call returns.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velmor::rootreplace {

// Replaces target with temp. On failure before the rename the target is
// unchanged and temp stays for the caller to remove.
base::Status Mutable(const base::ConfinedRoot& root, std::string_view temp, std::string_view target);
// Creates target as a link to temp, never replacing anything: of two
// writers racing for one target exactly one succeeds. Then temp goes.
base::Status Immutable(const base::ConfinedRoot& root, std::string_view temp, std::string_view target);
// Flushes one directory; "." is the root itself.
base::Status SyncDirectory(const base::ConfinedRoot& root, std::string_view dir);

namespace internal {
base::Status SyncFile(const base::ConfinedRoot& root, std::string_view name);
base::Status SyncParents(const base::ConfinedRoot& root, std::initializer_list<std::string_view> names);
}  // namespace internal

}  // namespace velmor::rootreplace
