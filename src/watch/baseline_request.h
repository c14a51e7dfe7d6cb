// Baseline requests and all-changes reviews: at a prompt the hook asks the
// repository's loop to upload the base tree ahead of the first edit; in
// all-changes mode the same request names the turn that every change of
// the worktree is reviewed for.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "sourcesnapshot/capture.h"
#include "watch/records.h"
#include "watch/runner.h"
#include "watch/turn.h"

namespace velmor::watch {

struct baselineRequest {
  watch::Owner Owner;
  base::Time RequestedAt;
  bool operator==(const baselineRequest&) const = default;
};

std::string baselineRequestPath(std::string_view dir, std::string_view repository);

// Writes a request for owner now; failures are ignored.
void requestBaseline(const std::string& dir, const std::string& repository, const std::string& session,
                     const std::string& turn);

struct loopTimings;

// Captures and uploads the baseline of the current request once per
// request and loop run (remembered is the loop's memory of the last).
void prepareBaseline(const base::Context& ctx, const Runner& r, const std::string& repository,
                     const base::Time& loopStart, Owner& remembered, const loopTimings& timings);

struct allChangesTaskResult {
  watch::Owner Owner;
  watch::Turn Turn;
  bool Current = false;
};
// The baseline request's owner and session turn, and whether the request
// belongs to that session's current turn.
allChangesTaskResult allChangesTask(const std::string& dir, const std::string& repository);

// Records the capture as the all-changes review request of the current
// turn (nothing outside all-changes mode or when nothing changed).
base::Status queueAllChanges(const base::Context& ctx, const Runner& r, const std::string& repository,
                             const sourcesnapshot::Capture& capture);

}  // namespace velmor::watch
