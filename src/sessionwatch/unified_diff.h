// The unified diff of a source snapshot, computed in the process from the
// contents it holds: base tree against target tree, file by file in path
// order, with 3 lines of context.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

// The most a changed file may hold, both sides together: bytes and line
// feeds. Beyond them the diff fails rather than spend its time and memory
// on one file.
inline constexpr int64_t kDiffFileBytes = 16 * 1024 * 1024;
inline constexpr int64_t kDiffFileLineFeeds = 200000;

// "changed file exceeds in-memory diff limits".
const base::Error& ErrDiffFileLimits();

// The diff of m's base against its target. Names are "a/" and "b/" and the
// path, in double quotes with escapes (base::Quote) when they hold a tab,
// line feed, carriage return, double quote, backslash or space. A file
// with a NUL byte on either side is "Binary files ... differ"; a mode
// change is shown with or without a change of content. Empty text when the
// sides hold the same files. Errors: the context's, ErrDiffFileLimits,
// git::ErrDiffTooLarge when the text would pass git::kDiffLimit, and a
// content the manifest names without holding it.
base::Result<std::string> Diff(const base::Context& ctx, const sourcesnapshot::Manifest& m);

}  // namespace velmor::sessionwatch
