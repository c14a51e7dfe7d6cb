// The watcher's `git`: the watch's call with hooks and the file-system
// monitor off, no lazy fetch and no prompt, so that a look at a checkout
// neither runs its code nor waits for a person or the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "git/run.h"

namespace velmor::sessionwatch {

git::Call filesystemGit(std::string_view dir, std::vector<std::string> args);

// The names of a `-z` listing: split at NUL, empty names and directory
// names (ending in "/") left out.
std::vector<std::string> zNames(std::string_view out);

// Runs a listing call (args end with -z) and appends its names to names.
base::Status appendNames(const base::Context& ctx, const base::Environment& env, std::string_view dir,
                         std::vector<std::string> args, std::vector<std::string>& names);

}  // namespace velmor::sessionwatch
