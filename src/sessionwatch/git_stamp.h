// What a repository's fingerprint reads from Git rather than from its
// worktree (HEAD and the branch it names, the index, the configuration and
// ignore files), stamped from the files' status alone. The watches see only
// the worktree; with these stamps unchanged as well, a repository whose
// directories raised no event has not changed since the last scan.
#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace velmor::sessionwatch {

// The stamp of the repository at root; nullopt when its files cannot
// tell: a ".git" that is not a directory (linked worktrees, submodules),
// a HEAD that names anything but a branch or a commit, refs kept in a
// table, a configuration that includes other files or names its own
// ignore file, or a file that cannot be read.
std::optional<std::string> RepositoryGitStamp(const std::string& root);

// The same for the Git configuration and ignore files of the user and
// the system, which every repository reads.
std::optional<std::string> UserGitStamp(const base::Environment& env);

}  // namespace velmor::sessionwatch
