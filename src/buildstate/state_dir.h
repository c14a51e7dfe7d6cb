// Where the project build keeps its state: a private root in the user's
// cache directory holding one directory per project (named by the
// project key) with the build journal, and the lock files of the project
// locks.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::buildstate {

// The directory below the root that holds the per-project directories,
// and the build journal inside a per-project directory.
inline constexpr std::string_view kProjectsDirName = "projects";
inline constexpr std::string_view kJournalFileName = "publication.json";

// The build-state root for a setting (empty: "build-state" in the cache
// directory), absolute, with the links of its deepest existing ancestor
// resolved and the missing elements appended again. Creates nothing.
base::Result<std::string> ResolveBuildStateDir(std::string_view setting, const base::Environment& env);

// Creates (0700, with missing parents) or checks the root of a setting:
// never a link, a directory owned by the effective user, left at 0700.
// Returns its canonical path. Only for a build that will run.
base::Result<std::string> EnsureBuildStateRoot(std::string_view setting, const base::Environment& env);

struct JournalLookup {
  // The root with its links resolved (the root as given when it does not
  // exist).
  std::string base;
  bool found = false;
};

// Whether the resolved root already holds a journal of the canonical
// project, creating nothing. A root, per-project directory or journal
// that is not private to the effective user is an error, not "none".
base::Result<JournalLookup> FindExistingJournalBase(const std::string& root, const std::string& project);

// The per-project state directory below the root (made 0700, with
// "projects", when missing), opened confined. A link or non-directory
// there is refused; an existing directory's mode is accepted as it is.
base::Result<base::ConfinedRoot> OpenProjectBuildState(const std::string& root, const std::string& project);
// The existing per-project state directory below base, opened confined;
// IsNotExist when there is none. It must be a private directory.
base::Result<base::ConfinedRoot> OpenExistingProjectBuildState(const std::string& base, const std::string& project);

// Success when the status belongs to a file owned by the effective user.
base::Status ValidateBuildStateOwner(const struct stat& st);

// Whether target is base or lies below it, compared lexically on the
// cleaned absolute paths.
bool PathWithin(std::string_view base, std::string_view target);

// The lower-case hex SHA-256 of the canonical project path: the name of
// its state directory and the journal's project field.
std::string ProjectKey(std::string_view canonical_project);

}  // namespace velmor::buildstate
