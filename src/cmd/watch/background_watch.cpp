/*
 * Launches the background watcher and swaps a running one for a new process. ensureRuntimeWatch
 * and refreshManagedWatch take the lifecycle lock first and hold it until they return, reading the
 * pause state and the liveness under it. A start is confirmed by polling the state directory until
 * its record carries the random token passed on the child's command line. A refresh writes the
 * pause file, waits for the old process to go, removes the file and then hands the old record to
 * the caller's restart callback.
 */
#include "cmd/watch/background_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/feed.h"
#include "watch/registry.h"
#include "watch/store_json.h"

namespace velmor::cmd {

base::Status startManagedWatch(const base::Context& ctx, const base::Environment& env, const managedWatchStart& start) {
  VELMOR_ASSIGN(std::string executable, runtimeversion::executablePath(env));
  VELMOR_ASSIGN(std::string token, watch::randomRequestText());
  // Resolved here, against our working directory: the child's may differ.
  VELMOR_ASSIGN(std::string root, watch::configRoot(env));

  // Inherited VELMOR_CONFIG_DIR entries are filtered out before the resolved one is appended, so
  // the child sees a single value: with /a inherited and /b resolved, it gets only /b.
  base::DetachedCommand child{.argv = {executable, "--api-url", start.api, "--profile", start.profile, "watch",
                                       "managed", "--managed-session", token},
                              .env = base::EnvWithoutPrefix(env.Entries(), "VELMOR_CONFIG_DIR="),
                              .dir = start.workingDirectory};
  child.argv.insert(child.argv.end(), start.directories.begin(), start.directories.end());
  child.env.push_back("VELMOR_CONFIG_DIR=" + root);

  // The log lies in this directory, so the directory has to exist before the child is started with
  // it.
  VELMOR_TRY(base::MkdirAll(start.state));
  const std::string log = paths::Join({start.state, watch::kWatchLogFile});
  VELMOR_TRY(base::StartDetached(child, log));
  // A left-over process.json of an earlier watcher can read as running
  // beside this one's first heartbeat: only our token says it is ours.
  auto ready = watch::waitWatch(ctx, [&]() -> base::Result<bool> {
    watch::watchLiveness live = watch::runningWatch(start.state);
    // A probe error is passed to waitWatch as a failure, not as "not ready yet".
    if (!live.err.empty()) return base::Fail(live.err);
    return live.running && live.process.managed_session == token;
  });
  if (!ready) {
    return base::Fail(base::Error::Wrapf(
        ready.error(), fmt::format("background watcher did not become ready: {}; inspect {}", ready.error().message(), log)));
  }
  return base::Ok();
}

base::Status ensureRuntimeWatch(const base::Context& ctx, const base::Environment& env, const std::string& state,
                                const std::string& repository, const std::string& api, const std::string& profile,
                                const base::Time& now) {
  VELMOR_ASSIGN(publock::Lock lock, watch::lifecycleLock(ctx, state));
  if (watch::paused(state)) return base::Ok();
  // Registration comes before the liveness check, so the repository is recorded even when a
  // watcher already runs and no start follows.
  VELMOR_TRY(watch::RegisterRepository(ctx, env, state, repository, watch::kSourceAgent, false, now));
  watch::watchLiveness live = watch::settledWatch(ctx, state);
  if (!live.err.empty()) return base::Fail(live.err);
  if (live.running) return base::Ok();
  return startManagedWatch(ctx, env, {.state = state, .workingDirectory = repository, .api = api, .profile = profile});
}

base::Result<std::string> refreshWorkingDirectory(const watch::watchProcess& old) {
  const std::string& dir = old.working_directory;
  // A relative path would be looked up from this process's working directory, not from the one the
  // old watcher had.
  if (dir.empty() || dir[0] != '/') {
    return base::Fail("original watcher working directory is unavailable; stop and restart it explicitly");
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    base::Error cause = base::Error::Errno("stat", dir, errno);
    return base::Fail(base::Error::Wrapf(cause, "original watcher working directory is unavailable: " + cause.message()));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("original watcher working directory is not a directory: " + dir);
  return dir;
}

base::Result<bool> refreshManagedWatch(const base::Context& ctx, const std::string& state, const restartWatch& restart) {
  VELMOR_ASSIGN(publock::Lock lock, watch::lifecycleLock(ctx, state));
  if (watch::paused(state)) return base::Fail("watching is paused; an update does not resume it");
  watch::watchLiveness live = watch::settledWatch(ctx, state);
  if (!live.err.empty()) return base::Fail(live.err);
  if (!live.running) return false;
  // The record is copied while the watcher still runs, because restart needs it after the process
  // has gone.
  watch::watchProcess old = live.process;
  if (old.managed_session.empty()) return base::Fail("a foreground watcher is running; stop it before refreshing");
  // Checked before the pause file is written, so a vanished directory is reported while the old
  // watcher still runs undisturbed.
  VELMOR_ASSIGN(old.working_directory, refreshWorkingDirectory(old));

  const std::string pausedFile = paths::Join({state, watch::kPausedFile});
  VELMOR_TRY(watch::Write(pausedFile, watch::watchClock().now()));
  // The pause file stays when the old watcher does not go: watching must
  // not resume beside a process we could not stop.
  if (auto stopped = watch::waitWatcherGone(ctx, state); !stopped) {
    return base::Fail(base::Error::Wrapf(
        stopped.error(), "watcher refresh could not stop the old process; watching remains paused: " + stopped.error().message()));
  }
  // Gone already is what the removal is for.
  if (::unlink(pausedFile.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", pausedFile, errno));
  // The callback runs with the lifecycle lock still held, as startManagedWatch demands of its
  // caller.
  if (auto started = restart(old); !started) {
    return base::Fail(base::Error::Wrapf(
        started.error(), "old watcher stopped, but its replacement did not start: " + started.error().message()));
  }
  return true;
}

}  // namespace velmor::cmd
