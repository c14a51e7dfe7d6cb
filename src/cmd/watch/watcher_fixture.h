// Test fixture: a stand-in for `watch managed` as a detached child of the
// test executable (VELMOR_TEST_CHILD=managed-watcher). It takes the
// arguments the starter gives it, finds its state directory through the
// configuration root it was handed, holds "watcher", records itself with
// its startup token and the consent time it started under, marks every
// active approved checkout of its registry as watched, and beats until
// paused.json appears or the consent changes.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/files.h"
#include "paths/paths.h"
#include "support/child_body.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/registry_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd::watcher_fixture {

inline base::Time Now() { return base::Time::FromSys(std::chrono::system_clock::now()).Local(); }

inline constexpr const char* kSession = "2026-01-01T00:00:00Z";

inline int ManagedWatcherBody(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  if (args.size() < 6 || args[0] != "--api-url" || args[2] != "--profile" || args[4] != "watch" || args[5] != "managed") {
    std::fputs("unexpected arguments\n", stderr);
    return 2;
  }
  std::size_t next = 6;
  watch::watchProcess p{.pid = ::getpid(), .session = kSession};
  if (next + 1 < args.size() && args[next] == "--managed-session") {
    p.managed_session = args[next + 1];
    next += 2;
  }
  p.directories.assign(args.begin() + static_cast<long>(next), args.end());
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 3;
  p.working_directory = cwd;
  const base::Environment env = base::Environment::Process();
  auto where = watch::watchPaths(env, args[1], args[3]);
  if (!where) return 4;
  const std::string& state = where->state;
  auto lock = publock::TryAcquire(state, watch::kWatcherLock);
  if (!lock) {
    std::fputs("a watcher for this profile is already running\n", stderr);
    return 1;
  }
  watch::Config cfg;
  const bool consented = static_cast<bool>(watch::Read(where->consent, cfg));
  p.consented_at = cfg.ConsentedAt;
  if (!watch::Write(paths::Join({state, watch::kWatchSessionFile}), std::string(kSession))) return 5;
  if (!watch::Write(paths::Join({state, watch::kProcessFile}), p)) return 5;
  if (consented) {
    const base::Context ctx = base::Context::Background();
    if (auto repos = watch::Repositories(ctx, env, state, cfg)) {
      for (const watch::Repository& r : *repos) {
        if (r.Active(Now()) && watch::Allowed(ctx, env, r.Path, cfg)) {
          (void)watch::SetWatchRuntime(state, r.Path, kSession, p.managed_session, watch::kStatusWatching);
        }
      }
    }
  }
  for (;;) {
    if (!watch::Write(paths::Join({state, watch::kHeartbeatFile}), Now())) return 6;
    watch::Config now;
    const bool changed = consented && (!watch::Read(where->consent, now) || now.ConsentedAt != cfg.ConsentedAt);
    if (watch::paused(state) || changed) {
      ::unlink(paths::Join({state, watch::kProcessFile}).c_str());
      ::unlink(paths::Join({state, watch::kHeartbeatFile}).c_str());
      return 0;
    }
    std::this_thread::sleep_for(20ms);
  }
}

inline const bool kManagedWatcherBody = testing::RegisterChildBody("managed-watcher", &ManagedWatcherBody);

// Lets the 15 s limits of the lifecycle pass in a fraction of that: every
// wait sleeps a little and counts as a hundred times longer. Wall time
// stays real, so heartbeats keep their age.
class FastLimits {
 public:
  FastLimits() : saved_(watch::watchClock()) {
    watch::watchClock() = {.now = Now,
                           .monotonic = [this] { return mono_; },
                           .sleep = [this](const base::Context& ctx, base::Clock::duration d) -> base::Status {
                             VELMOR_TRY(ctx.Sleep(d / 100));
                             mono_ += d;
                             return base::Ok();
                           }};
  }
  ~FastLimits() { watch::watchClock() = saved_; }

 private:
  watch::lifecycleClock saved_;
  base::Clock::time_point mono_{};
};

// A watcher as the files show it, held by this process: it never obeys a
// pause.
struct HeldWatcher {
  publock::Lock lock;
  static HeldWatcher Make(const std::string& state, watch::watchProcess p) {
    HeldWatcher w;
    EXPECT_TRUE(base::MkdirAll(state));
    auto lock = publock::TryAcquire(state, watch::kWatcherLock);
    EXPECT_TRUE(lock);
    if (lock) w.lock = std::move(*lock);
    EXPECT_TRUE(watch::Write(state + "/process.json", p));
    EXPECT_TRUE(watch::Write(state + "/heartbeat.json", Now()));
    return w;
  }
};

}  // namespace velmor::cmd::watcher_fixture
