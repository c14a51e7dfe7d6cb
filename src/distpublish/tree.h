// The entries the publication handles inside the project (dist, the stage,
// the backup): each a bare name, never followed when it is a link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velmor::distpublish {

enum class EntryKind { kAbsent, kDirectory, kOther };

// What stands at name in dir, without following a link; a status failure
// other than not found is returned.
base::Result<EntryKind> entryKind(const base::ConfinedRoot& dir, std::string_view name);

// Removes name from dir with everything below it: a link (dist may be one)
// is unlinked, never deleted through; directories are made writable before
// they are emptied. Nothing there is success.
base::Status removeEntry(const base::ConfinedRoot& dir, std::string_view name);

// Whether the directory name in project is a tree a publication could have
// made: only directories and regular files, at least one file. Errors read
// "contains symlink %q", "contains non-regular file %q" (paths relative to
// the tree) and "is empty"; a link at name itself is "contains symlink
// \".\"".
base::Status validateRootedDist(const base::ConfinedRoot& project, std::string_view name);

}  // namespace velmor::distpublish
