#include "cmd/watch/idle_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace idle_runtime {
namespace {

// Pause markers are a time stamp each; anything larger is not ours.
constexpr std::size_t kMarkerLimit = 4096;

}  // namespace
}  // namespace idle_runtime

bool idleRuntime(const std::string& state) {
  auto pause = base::ReadFileBounded(paths::Join({state, watch::kPausedFile}), idle_runtime::kMarkerLimit, true);
  if (!pause) return false;
  auto idle = base::ReadFileBounded(paths::Join({state, watch::kIdlePauseFile}), idle_runtime::kMarkerLimit, true);
  return idle && *idle == *pause;
}

bool userPaused(const std::string& state) {
  struct stat st;
  if (::stat(paths::Join({watch::sharedWatchRoot(state), watch::kPausedFile}).c_str(), &st) == 0 || errno != ENOENT) {
    return true;
  }
  return watch::paused(state) && !idleRuntime(state);
}

base::Status resumeIdleRuntime(const base::Context& ctx, const std::string& state) {
  if (!idleRuntime(state) || userPaused(state)) return base::Ok();
  // A watcher still winding down from the suspension finishes first, so
  // it never sees the markers go and carries on.
  VELMOR_TRY(watch::waitWatcherGone(ctx, state));
  for (std::string_view name : {watch::kPausedFile, watch::kIdlePauseFile}) {
    const std::string path = paths::Join({state, name});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
  }
  return base::Ok();
}

}  // namespace velmor::cmd
