// The unified diff of a source snapshot: its base tree against its
// target tree, as `git diff --no-index` prints it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "git/diff.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {

// "invalid diff path".
const base::Error& ErrInvalidDiffPath();

// git::DiffTrees over the two sides. Every path is checked first; files the
// two sides hold alike are left out of both, as git would print nothing
// for them. Errors are git::ErrDiffTooLarge, git::ErrDiffFailed and
// ErrInvalidDiffPath.
base::Result<std::string> Diff(const base::Context& ctx, const base::Environment& env, const Manifest& m);

}  // namespace velmor::sourcesnapshot
