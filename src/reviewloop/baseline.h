// The loop's side of baseline requests: the baseline uploaded ahead of the
// first edit of a prompt, and in all-changes mode every change of the
// worktree queued for review as the request's turn.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/capture.h"
#include "watch/records.h"

namespace velmor::reviewloop {

struct loopTimings;

// Captures and uploads the baseline of the current request once per
// request and loop run (remembered is the loop's memory of the last).
void prepareBaseline(const base::Context& ctx, const Runner& r, const std::string& repository,
                     const base::Time& loopStart, watch::Owner& remembered, const loopTimings& timings);

// Records the capture as the all-changes review request of the current
// turn (nothing outside all-changes mode or when nothing changed).
base::Status queueAllChanges(const base::Context& ctx, const Runner& r, const std::string& repository,
                             const sourcesnapshot::Capture& capture);

}  // namespace velmor::reviewloop
