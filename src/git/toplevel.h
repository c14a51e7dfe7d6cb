// The worktree top level read from the repository's own files, without
// starting git. Hooks ask for it on every tool call, and a git start costs
// more than the rest of the hook; so the common layouts are read here and
// every other one is left to git.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::git {

// What `git rev-parse --show-toplevel` run in dir (absolute, links
// resolved, a directory) without any GIT_* variable prints on success,
// when the layout is one this reading is sure of: a `.git` directory, or a
// `.git` file naming a repository or a linked worktree, found walking up
// from dir within its file system; a configuration of format 0 or 1 that
// neither names a worktree nor calls a plain repository bare; and every
// path Git checks for ownership owned by the effective user. nullopt for
// anything else (no repository, a bare one, a path inside a Git directory,
// config includes or extensions, an unreadable or unusual file): git then
// gives the answer and its errors.
std::optional<std::string> discoverTopLevel(std::string_view dir);

// What the same reading finds of the repository beside its top level: the
// worktree's own Git directory (where its index and HEAD are), the common
// one (where the refs are; the same but in a linked worktree) and the
// length in hex of the repository's object ids (40 for SHA-1, 64 for
// SHA-256).
struct Repository {
  std::string topLevel;
  std::string gitDir;
  std::string commonDir;
  std::size_t objectHexLen = 40;
};
std::optional<Repository> discoverRepository(std::string_view dir);

// True when the same reading is sure that git, run in dir (as above),
// finds no repository: no directory from dir up to the root, all on
// dir's file system, holds a `.git` or a `HEAD` of any kind. False
// whenever git might answer otherwise.
bool outsideAnyRepository(std::string_view dir);

}  // namespace velmor::git
