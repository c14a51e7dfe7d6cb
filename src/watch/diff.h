// The unified diff of a source snapshot: its base tree against its
// target tree, as `git diff --no-index` prints it.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::watch {

// The most diff text Diff returns.
inline constexpr std::size_t kDiffLimit = 16 * 1024 * 1024;

// "invalid diff path", "diff exceeds 16 MiB", "could not compute review
// diff".
const base::Error& ErrInvalidDiffPath();
const base::Error& ErrDiffTooLarge();
const base::Error& ErrDiffFailed();

// Writes the sides into a[/path] and b[/path] of a fresh
// "velmor-watch-diff-*" directory (removed on every way out) and runs
// `git diff --no-index` over them. Every path is checked first; files the
// two sides hold alike are left out of both, as git would print nothing
// for them. Empty text means the trees are equal.
base::Result<std::string> Diff(const base::Context& ctx, const sourcesnapshot::Manifest& m);

}  // namespace velmor::watch
