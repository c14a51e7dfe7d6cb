// Where the repositories of a watched directory are, and the watches over
// its tree. Both walks go through directories without following links and
// stay out of dependency and cache trees, the starting directory aside.
//
// A home directory is outside input of the worst kind (keys, tokens,
// every project): neither it, nor a directory above it, nor "/" is ever a
// root of its own, plain or Git; only the repositories below them count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fswatch.h"

namespace velmor::sessionwatch {

// Directory names neither walk enters (".git", ".venv", ".cache",
// "__pycache__", "node_modules").
bool skippedDirectoryName(std::string_view name);

// "not a Git worktree".
const base::Error& ErrNotWorktree();

// The worktree top level of dir, links resolved. Git's answer loses only
// its final line feed: a directory name may end in white space.
base::Result<std::string> Root(const base::Context& ctx, const base::Environment& env, const std::string& dir);

// Watches every directory of the tree at dir. A directory that vanishes
// during the walk is passed over; any other failure, of the walk or of a
// watch (out of watches among them), ends it.
base::Status watchDirectories(const base::Context& ctx, base::FileWatcher& watcher, const std::string& dir);

// The repository roots of dir, sorted: its own worktree's top level (or
// dir itself, outside Git), then every directory below holding a ".git"
// that is no link and of which Git says it is the top level. The home
// directory (env's HOME), its ancestors and "/" are left out.
base::Result<std::vector<std::string>> DiscoverRepositories(const base::Context& ctx, const base::Environment& env,
                                                            const std::string& dir);

// DiscoverRepositories and watchDirectories in one walk (watcher null: no
// watches).
base::Result<std::vector<std::string>> discoverAndWatch(const base::Context& ctx, const base::Environment& env,
                                                        const std::string& dir, base::FileWatcher* watcher);

}  // namespace velmor::sessionwatch
