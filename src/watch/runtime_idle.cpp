/*
 * Answers from the marker files on each call and caches nothing, so an answer can be outdated once
 * another process writes them. idleRuntime is the base: userPaused builds on its result, and
 * resumeIdleRuntime goes on only when both agree. activeRuntimeRepositories asks the registry
 * instead, whose listing may itself register checkouts.
 */
#include "watch/runtime_idle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "paths/paths.h"
#include "watch/registry.h"
#include "watch/store.h"
#include "watch/watch_paths.h"

namespace velmor::watch {

bool idleRuntime(const std::string& state) {
  auto pause = ReadBytes(paths::Join({state, kPausedFile}));
  if (!pause) return false;
  auto idle = ReadBytes(paths::Join({state, kIdlePauseFile}));
  return idle && *idle == *pause;
}

bool userPaused(const std::string& state) {
  struct stat st;
  const std::string shared = paths::Join({sharedWatchRoot(state), kPausedFile});
  if (::stat(shared.c_str(), &st) == 0 || errno != ENOENT) return true;
  return paused(state) && !idleRuntime(state);
}

base::Status resumeIdleRuntime(const base::Context& ctx, const std::string& state) {
  if (!idleRuntime(state) || userPaused(state)) return base::Ok();
  // A watcher still stopping would see the markers gone and carry on.
  VELMOR_TRY(waitWatcherGone(ctx, state));
  // The order matters: stopping after the first removal leaves a lone idle-pause.json, which
  // pauses nothing, while a lone paused.json would read as the user's pause. A file already gone
  // is fine, so a repeated call can finish.
  for (std::string_view name : {kPausedFile, kIdlePauseFile}) {
    const std::string file = paths::Join({state, name});
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", file, errno));
  }
  return base::Ok();
}

base::Result<bool> activeRuntimeRepositories(const base::Context& ctx, const base::Environment& env,
                                             const std::string& state, const base::Time& now, const Config& cfg) {
  VELMOR_ASSIGN(std::vector<Repository> repos, Repositories(ctx, env, state, cfg));
  for (const Repository& r : repos) {
    if (r.Active(now) && AllowedRecord(ctx, env, r, cfg)) return true;
  }
  return false;
}

}  // namespace velmor::watch
