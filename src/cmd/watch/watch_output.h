// Two small pieces of the background watcher: the one writer its
// reconcile loop and every review loop share, and the directories it
// starts with.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "watch/config.h"

namespace velmor::cmd {

// Passes each write whole to the stream, one at a time, so that lines
// written by several loops at once never interleave.
class watchOutput {
 public:
  explicit watchOutput(std::ostream& w) : w_(w) {}
  base::Status Write(std::string_view bytes);

 private:
  std::mutex mu_;
  std::ostream& w_;
};

// The configured directories, and the worktree root of dir after them
// when the consent allows it and it is not listed yet. A dir outside Git
// adds nothing.
std::vector<std::string> initialWatchDirectories(const base::Context& ctx, const base::Environment& env,
                                                 std::string_view dir, const watch::Config& cfg);

}  // namespace velmor::cmd
