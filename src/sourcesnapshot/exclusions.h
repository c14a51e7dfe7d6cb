// Review exclusions applied to named files, and the listing of what was
// left out.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sourcesnapshot/git_reader.h"

namespace velmor::sourcesnapshot {

// Called once per path that gets an answer, in one of three shapes:
// contents with mode "100644" or "100755" and no reason (a file to review);
// no contents, no mode and a reason (left out); or nothing at all (the file
// does not exist: a deletion).
using ReviewFileFunc =
    std::function<void(const std::string& path, const std::string* contents, std::string_view mode, std::string_view reason)>;

// Reads the given paths (relative to the worktree of dir) with the
// workspace exclusions: the ignore file, the size limit and the binary
// test (its limit from env). Invalid paths, symbolic links and non-regular
// files get no call.
base::Status ReadReviewFiles(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                             const std::vector<std::string>& paths, const ReviewFileFunc& fn);

// One line per skipped path, in byte order: Skipped "<path>" (<reason>).
base::Status WriteSkippedPaths(std::ostream& w, const SkipMap* skipped);

}  // namespace velmor::sourcesnapshot
