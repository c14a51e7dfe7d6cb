/*
 * Turns an API URL and profile into directories on disk, then judges and stops the watcher there
 * through files and locks alone. configRoot feeds consentPaths, which feeds watchPaths; a runtime
 * version moves the state directory but not the consent file. runningWatch takes a single look,
 * while waitWatch repeats a check against the replaceable clock, and settledWatch, lifecycleLock
 * and waitWatcherGone each hand it one. stopWatcher joins them in a fixed order: lifecycle lock,
 * pause file, wait, release.
 */
#include "watch/watch_paths.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch {

lifecycleClock systemLifecycleClock() {
  return lifecycleClock{
      .now = [] { return base::Time::FromSys(std::chrono::system_clock::now()).Local(); },
      .monotonic = [] { return base::Clock::now(); },
      .sleep = [](const base::Context& ctx, base::Clock::duration d) { return ctx.Sleep(d); },
  };
}

lifecycleClock& watchClock() {
  // Built on the first call and handed out by reference, so assigning through it changes the clock
  // for later callers in the whole process.
  static lifecycleClock clock = systemLifecycleClock();
  return clock;
}

base::Result<std::string> configRoot(const base::Environment& env) {
  VELMOR_ASSIGN(std::string root, paths::ConfigRoot(env));
  return paths::Absolute(root);
}

base::Result<consentLocation> consentPaths(const base::Environment& env, std::string_view api, std::string_view profile) {
  VELMOR_ASSIGN(std::string root, configRoot(env));
  std::string key(api);
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would share one
  // digest, and so one directory.
  key.push_back('\0');
  key.append(profile);
  std::string dir = paths::Join({root, "watch", sourcesnapshot::Digest(key)});
  return consentLocation{dir, paths::Join({dir, "config.json"})};
}

base::Result<watchLocation> watchPaths(const base::Environment& env, std::string_view api, std::string_view profile) {
  VELMOR_ASSIGN(consentLocation consent, consentPaths(env, api, profile));
  std::string state = consent.dir;
  if (std::string version = runtimeversion::Current(env); !version.empty()) {
    state = paths::Join({consent.dir, "runtimes", version});
  }
  return watchLocation{state, consent.file};
}

base::Status readWatchConfig(const base::Environment& env, std::string_view api, std::string_view profile, Config& cfg) {
  VELMOR_ASSIGN(consentLocation consent, consentPaths(env, api, profile));
  return Read(consent.file, cfg);
}

std::string sharedWatchRoot(std::string_view state) {
  std::string clean = paths::Clean(state);
  auto slash = clean.rfind('/');
  // Works on the text alone. "/c/d/runtimes/v1" has the parent "/c/d/runtimes", whose last name
  // matches, so the answer is "/c/d". With no slash, or only a leading one, there is no parent
  // name to compare.
  if (slash == std::string::npos || slash == 0) return clean;
  std::string parent = clean.substr(0, slash);
  auto up = parent.rfind('/');
  std::string_view parentName = up == std::string::npos ? std::string_view(parent) : std::string_view(parent).substr(up + 1);
  if (parentName != "runtimes") return clean;
  return up == std::string::npos ? std::string(".") : (up == 0 ? std::string("/") : parent.substr(0, up));
}

bool paused(const std::string& state) {
  for (const std::string& dir : {state, sharedWatchRoot(state)}) {
    struct stat st;
    // Only ENOENT counts as no pause file; another stat failure, such as a denied directory,
    // answers paused. errno is read only after stat has failed.
    if (::stat(paths::Join({dir, kPausedFile}).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

watchLiveness runningWatch(const std::string& state) {
  watchLiveness out;
  auto held = publock::Held(state, kWatcherLock);
  if (!held) {
    out.err = held.error();
    return out;
  }
  // The lock is asked before the files because a killed watcher leaves its files behind but not
  // its lock. A free lock means absent, with err left empty.
  if (!*held) return out;
  if (auto st = Read(paths::Join({state, kProcessFile}), out.process); !st) {
    out.process = {};
    out.err = base::Error::Wrapf(st.error(), "watcher is starting or unavailable: " + st.error().message());
    out.starting = base::IsNotExist(st.error());
    return out;
  }
  base::Time beat;
  if (auto st = Read(paths::Join({state, kHeartbeatFile}), beat); !st) {
    out.err = base::Error::Wrapf(st.error(), "watcher heartbeat unavailable: " + st.error().message());
    out.starting = base::IsNotExist(st.error());
    return out;
  }
  auto age = watchClock().now().Sub(beat);
  // A beat from the future, as after the wall clock was set back, has a negative age and counts as
  // not responding.
  if (age >= std::chrono::nanoseconds(0) && age <= kHeartbeatFresh) {
    out.running = true;
    return out;
  }
  out.err = base::Error::New(fmt::format("watcher is not responding; inspect {}", paths::Join({state, kWatchLogFile})));
  return out;
}

base::Status waitWatch(const base::Context& ctx, const std::function<base::Result<bool>()>& check) {
  lifecycleClock& clock = watchClock();
  const auto start = clock.monotonic();
  const auto deadline = start + kWatchWaitLimit;
  auto next = start;
  base::Error last;
  for (;;) {
    auto r = check();
    if (r && *r) return base::Ok();
    if (!r) last = r.error();
    // Ticks are counted from the start, not from the end of the check: a check of 30 ms is
    // followed by a sleep of 70 ms, and one that overruns its tick by no sleep at all.
    next += kWatchWaitTick;
    auto now = clock.monotonic();
    auto until = std::min(next, deadline);
    if (until > now) VELMOR_TRY(clock.sleep(ctx, until - now));
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    // Tested after the sleep, so no check runs at the deadline itself. An error from an earlier
    // round is reported even if later rounds merely answered false.
    if (clock.monotonic() >= deadline) {
      if (!last.empty()) return base::Fail(last);
      return base::Fail("timed out waiting for watcher");
    }
  }
}

watchLiveness settledWatch(const base::Context& ctx, const std::string& state) {
  watchLiveness live;
  auto settled = waitWatch(ctx, [&]() -> base::Result<bool> {
    live = runningWatch(state);
    return !live.starting;
  });
  // The check itself never fails, so without an ended context this is the time limit, and the last
  // look stands as it was.
  if (!settled && ctx.Done()) {
    live.running = false;
    live.err = settled.error();
  }
  return live;
}

base::Result<publock::Lock> lifecycleLock(const base::Context& ctx, const std::string& state) {
  publock::Lock held;
  VELMOR_TRY(waitWatch(ctx, [&]() -> base::Result<bool> {
    // A failed attempt is an error to waitWatch, which tries again whatever the cause and returns
    // the last one at the limit.
    VELMOR_ASSIGN(held, publock::TryAcquire(state, kLifecycleLock));
    return true;
  }));
  return held;
}

base::Status waitWatcherGone(const base::Context& ctx, const std::string& state, stopUntil until) {
  return waitWatch(ctx, [&]() -> base::Result<bool> {
    if (until == stopUntil::lockFree) {
      VELMOR_ASSIGN(bool held, publock::Held(state, kWatcherLock));
      return !held;
    }
    watchLiveness live = runningWatch(state);
    // An error does not end the wait. A watcher that has removed its process record but still
    // holds its lock gives one, and the next round may find the lock free.
    if (!live.err.empty()) return base::Fail(live.err);
    return !live.running;
  });
}

base::Status stopWatcher(const base::Context& ctx, const std::string& state, stopUntil until) {
  VELMOR_ASSIGN(publock::Lock lock, lifecycleLock(ctx, state));
  base::Status result = Write(paths::Join({state, kPausedFile}), watchClock().now());
  if (result) result = waitWatcherGone(ctx, state, until);
  // The outcome of the stop is what the caller needs; the lock goes with
  // the descriptor in any case.
  (void)lock.Close();
  return result;
}

}  // namespace velmor::watch
