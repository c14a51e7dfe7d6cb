// The unified diff of two trees of files, as `git diff` of a repository
// holding them would print it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::git {

// The most diff text DiffTrees returns.
inline constexpr std::size_t kDiffLimit = 16 * 1024 * 1024;

// "diff exceeds 16 MiB", "could not compute review diff".
const base::Error& ErrDiffTooLarge();
const base::Error& ErrDiffFailed();

// One file of a side: a checked relative path, its content, and whether
// it is executable.
struct DiffFile {
  std::string_view path;
  std::string_view content;
  bool executable = false;
};

// Writes the sides into a[/path] and b[/path] of a fresh
// "velmor-watch-diff-*" directory (removed on every way out) and runs
// `git diff --no-index` over them under env, the names in its headers made
// the repository's. Empty text means the trees are equal.
base::Result<std::string> DiffTrees(const base::Context& ctx, const base::Environment& env, const std::vector<DiffFile>& a,
                                    const std::vector<DiffFile>& b);

}  // namespace velmor::git
