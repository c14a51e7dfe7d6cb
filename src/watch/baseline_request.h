// Baseline requests: at a prompt the hook asks the repository's loop to
// upload the base tree ahead of the first edit; in all-changes mode the
// same request names the turn that every change of the worktree is
// reviewed for.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "watch/records.h"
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

struct allChangesTaskResult {
  watch::Owner Owner;
  watch::Turn Turn;
  bool Current = false;
};
// The baseline request's owner and session turn, and whether the request
// belongs to that session's current turn.
allChangesTaskResult allChangesTask(const std::string& dir, const std::string& repository);

}  // namespace velmor::watch
