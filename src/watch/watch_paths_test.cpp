/*
 * Checks paths, liveness, waiting and stopping against real files and locks, with child processes
 * playing the watcher. WatcherBody is registered under a name and runs in such a child;
 * Watcher::Start returns once the child has printed its first line, so its lock and files are
 * already there when a test looks. Where seconds would have to pass, a FakeClock is installed
 * through a ClockGuard and moves only when waitWatch sleeps. The guard must be declared after its
 * FakeClock, so that the system clock is back before the fake one is destroyed.
 */
#include "watch/watch_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "support/child_body.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch {
namespace watch_paths_test {

namespace fs = std::filesystem;
using testing::TempDir;

// A watcher as other processes see it: holds "watcher", then (mode "run")
// writes its process record and beats every 500 ms until paused.json
// appears, when it removes its files and ends; mode "starting" only holds
// the lock until its input ends.
int WatcherBody(const std::vector<std::string>& args) {
  const std::string& state = args.at(0);
  auto lock = publock::TryAcquire(state, kWatcherLock);
  // The exit codes tell the failing step apart: 7 for the lock, 8 for the first files, 9 for a
  // later heartbeat.
  if (!lock) return 7;
  if (args.at(1) == "starting") {
    std::puts("held");
    std::fflush(stdout);
    char c;
    // Bytes read are dropped; only the end of input matters, which the parent brings about by
    // closing its side of the pipe.
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
  }
  auto now = [] { return base::Time::FromSys(std::chrono::system_clock::now()).Local(); };
  watchProcess p{.pid = ::getpid(), .session = "2026-01-01T00:00:00Z", .consented_at = base::Time::Unix(1)};
  // Both files are written before "running" is printed, so a parent that has read the line finds a
  // record and a fresh heartbeat.
  if (!Write(state + "/process.json", p) || !Write(state + "/heartbeat.json", now())) return 8;
  std::puts("running");
  std::fflush(stdout);
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    // Looked at about every 20 ms, far more often than the beat, so a pause is obeyed soon. The
    // 500 ms beat is a tenth of the age runningWatch still accepts.
    if (paused(state)) {
      ::unlink((state + "/process.json").c_str());
      ::unlink((state + "/heartbeat.json").c_str());
      (void)lock->Close();  // ending the process releases it too
      return 0;
    }
    if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(500)) {
      if (!Write(state + "/heartbeat.json", now())) return 9;
      last = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
// The constant exists for its initializer, which registers the body by name before a test or a
// child asks for it.
const bool kWatcherBody = testing::RegisterChildBody("watch-paths-watcher", &WatcherBody);

// A clock whose time moves only when something sleeps on it.
struct FakeClock {
  base::Clock::time_point mono{};
  base::Time wall = base::Time::Unix(1800000000);
  int sleeps = 0;
  // The three functions hold this object's address, so it must stay in place for as long as the
  // clock made from it is installed.
  lifecycleClock Make() {
    return {.now = [this] { return wall; },
            .monotonic = [this] { return mono; },
            .sleep = [this](const base::Context& ctx, base::Clock::duration d) -> base::Status {
              // An ended context fails the sleep before time moves, so a cancelled wait leaves
              // both clocks where they were.
              if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
              sleeps++;
              // Both times advance together, so a heartbeat grows older while waitWatch waits, as
              // it would on the system's clock.
              mono += d;
              wall = wall.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
              return base::Ok();
            }};
  }
};

// Puts the system's clock back at the end of the scope, also when an ASSERT returns early. It does
// not remember the clock it replaced, so guards are not meant to be nested.
class ClockGuard {
 public:
  explicit ClockGuard(lifecycleClock c) { watchClock() = std::move(c); }
  ~ClockGuard() { watchClock() = systemLifecycleClock(); }
};

struct Watcher {
  base::Child child;
  static Watcher Start(const std::string& state, const std::string& mode) {
    auto ctx = base::Context::Background();
    auto c = base::Child::Start(ctx, testing::ChildBodyOptions("watch-paths-watcher", {state, mode}));
    EXPECT_TRUE(c);
    Watcher w{std::move(*c)};
    // Blocks until the child reports. A child that could not take the lock exits without printing,
    // which shows here as empty output.
    auto line = w.child.ReadSome(ctx, base::Stream::kStdout, 64);
    EXPECT_TRUE(line && !line->empty());
    return w;
  }
};

TEST(WatchPaths, Directories) {
  TempDir tmp;
  std::string old = fs::current_path();
  // A relative root is resolved against the current directory during the call, so the directory is
  // changed just around it and restored before the first ASSERT can return.
  fs::current_path(tmp.path());
  auto consent = consentPaths(base::Environment().With("VELMOR_CONFIG_DIR", "rel/./cfg"), "https://api.example", "default");
  fs::current_path(old);
  ASSERT_TRUE(consent);
  std::string dir = tmp / ("rel/cfg/watch/" + sourcesnapshot::Digest(std::string("https://api.example") + std::string(1, '\0') + "default"));
  EXPECT_EQ(consent->dir, dir);
  EXPECT_EQ(consent->file, dir + "/config.json");
  EXPECT_FALSE(fs::exists(tmp / "rel"));

  const base::Environment env = base::Environment().With("VELMOR_CONFIG_DIR", tmp.path()).With("HOME", tmp.path());
  auto global = watchPaths(env, "https://api.example", "p");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->state, consentPaths(env, "https://api.example", "p")->dir);
  // The version directory in this path is what watchPaths appends below runtimes. The second call
  // comes before the asserts, so a failing one cannot skip it.
  runtimeversion::setInvokedAs(tmp / ".local/share/velmor/versions/2026.11.20.1/velmor");
  auto runtime = watchPaths(env, "https://api.example", "p");
  runtimeversion::setInvokedAs("");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->state, global->state + "/runtimes/2026.11.20.1");
  EXPECT_EQ(runtime->consent, global->consent);

  EXPECT_EQ(sharedWatchRoot("/c/watch/d/runtimes/2026.11.20.1"), "/c/watch/d");
  EXPECT_EQ(sharedWatchRoot("/c/watch/d"), "/c/watch/d");
  // The parent's only slash is the leading one; cutting there would leave an empty path, so the
  // root is returned instead.
  EXPECT_EQ(sharedWatchRoot("/runtimes/x"), "/");

  Config cfg;
  auto missing = readWatchConfig(env, "https://api.example", "p", cfg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  cfg.Version = 1;
  cfg.Profile = "p";
  // Nothing has made the consent directory so far, so this also shows that Write creates the
  // directories it needs.
  ASSERT_TRUE(Write(global->consent, cfg));
  Config back;
  ASSERT_TRUE(readWatchConfig(env, "https://api.example", "p", back));
  EXPECT_EQ(back.Profile, "p");
}

TEST(WatchPaths, PauseReach) {
  TempDir tmp;
  std::string consent = tmp / "watch/d", v1 = consent + "/runtimes/2026.1.1.1", v2 = consent + "/runtimes/2026.1.1.2";
  EXPECT_FALSE(paused(tmp / "absent"));
  fs::create_directories(v1);
  fs::create_directories(v2);
  // A pause in one runtime's directory concerns that runtime alone: neither its sibling nor the
  // consent directory above it looks there. The content is arbitrary because only the file's
  // presence counts.
  testing::WriteFile(v1 + "/paused.json", "\"x\"");
  EXPECT_TRUE(paused(v1));
  EXPECT_FALSE(paused(v2));
  EXPECT_FALSE(paused(consent));
  // A pause in the consent directory reaches the runtimes below it, through sharedWatchRoot.
  testing::WriteFile(consent + "/paused.json", "\"x\"");
  EXPECT_TRUE(paused(v2));
  EXPECT_TRUE(paused(consent));
}

TEST(WatchPaths, ProcessRecordBytes) {
  watchProcess p{.pid = 42, .session = "s", .consented_at = base::Time::Unix(0)};
  // Compares exact bytes, since other processes read this file: the order is that of JSONFields,
  // and the four empty members leave no key at all.
  EXPECT_EQ(Encode(p), R"({"pid":42,"session":"s","consented_at":"1970-01-01T00:00:00Z"})");
  p.managed_session = "M";
  p.all_changes = true;
  p.directories = {"a"};
  p.working_directory = "/w";
  EXPECT_EQ(Encode(p), R"({"pid":42,"session":"s","managed_session":"M","all_changes":true,)"
                              R"("consented_at":"1970-01-01T00:00:00Z","directories":["a"],"working_directory":"/w"})");
}

TEST(WatchPaths, WaitWatchLimitAndErrors) {
  FakeClock fake;
  ClockGuard guard(fake.Make());
  auto ctx = base::Context::Background();
  int calls = 0;
  auto never = waitWatch(ctx, [&]() -> base::Result<bool> {
    calls++;
    return false;
  });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "timed out waiting for watcher");
  // Checks run at 0, 0.1 and so on up to 14.9 s, which makes 150. The last sleep ends at 15 s,
  // where the loop gives up without asking again.
  EXPECT_EQ(calls, 150);
  EXPECT_EQ(fake.mono, base::Clock::time_point{} + kWatchWaitLimit);

  // An early error is kept through later answers without one.
  calls = 0;
  auto earlier = waitWatch(ctx, [&]() -> base::Result<bool> {
    // Fails on the third check only; the 147 that follow answer false, and the error must still be
    // the one returned.
    if (calls++ == 2) return base::Fail("first trouble");
    return false;
  });
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().message(), "first trouble");

  calls = 0;
  EXPECT_TRUE(waitWatch(ctx, [&]() -> base::Result<bool> { return ++calls == 5; }));
  EXPECT_EQ(calls, 5);

  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // The check runs once even here; then the sleep fails with the context's error, which is
  // returned in place of a timeout.
  auto cancelled = waitWatch(ended, [&]() -> base::Result<bool> { return false; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled()));
}

// A watcher that stays starting is waited for as long as waitWatch waits,
// then reported as it is; the context's end ends the wait at once.
TEST(WatchPaths, SettledWatchWaitsForAStartingWatcherWithinTheLimit) {
  TempDir tmp;
  const std::string state = tmp / "state";
  fs::create_directories(state);
  Watcher w = Watcher::Start(state, "starting");
  {
    FakeClock fake;
    ClockGuard guard(fake.Make());
    auto live = settledWatch(base::Context::Background(), state);
    EXPECT_FALSE(live.running);
    EXPECT_TRUE(live.starting);
    EXPECT_TRUE(live.err.message().starts_with("watcher is starting or unavailable: ")) << live.err.message();
    // The full limit has passed on the fake clock, which shows that the wait was neither cut short
    // nor run past 15 s.
    EXPECT_EQ(fake.mono, base::Clock::time_point{} + kWatchWaitLimit);

    auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto cut = settledWatch(ended, state);
    EXPECT_FALSE(cut.running);
    // The last look also carried an error, that of the missing record; settledWatch replaces it
    // with the context's.
    EXPECT_TRUE(cut.err.Is(base::ErrCanceled())) << cut.err.message();
  }
  // Taking the input away ends the child's read loop, and its exit frees the lock. The next call
  // runs on the system's clock again, but the first look finds no watcher and returns without
  // waiting.
  w.child.Take(base::Stream::kStdin);
  ASSERT_TRUE(w.child.Wait(base::Context::Background()));
  EXPECT_FALSE(settledWatch(base::Context::Background(), state).starting);
}

TEST(WatchPaths, LivenessTableAndStopProtocol) {
  TempDir tmp;
  const std::string state = tmp / "state";
  // absent: nothing there, nothing made.
  auto absent = runningWatch(state);
  EXPECT_FALSE(absent.running);
  EXPECT_TRUE(absent.err.empty());
  EXPECT_FALSE(fs::exists(state));
  fs::create_directories(state);

  {  // starting: the lock is held, no process record yet.
    Watcher w = Watcher::Start(state, "starting");
    auto live = runningWatch(state);
    EXPECT_FALSE(live.running);
    EXPECT_TRUE(live.err.message().starts_with("watcher is starting or unavailable: ")) << live.err.message();
    // The wrapping must keep the not-exist cause, because runningWatch and its callers tell
    // starting from broken by it.
    EXPECT_TRUE(base::IsNotExist(live.err));
    w.child.Take(base::Stream::kStdin);
    ASSERT_TRUE(w.child.Wait(base::Context::Background()));
  }

  Watcher w = Watcher::Start(state, "run");
  auto running = runningWatch(state);
  EXPECT_TRUE(running.running) << running.err.message();
  EXPECT_EQ(running.process.pid, w.child.Pid());

  // Stopped by SIGSTOP it beats no more: its heartbeat ages on a clock of
  // our own.
  ASSERT_TRUE(w.child.Signal(SIGSTOP));
  {
    base::Time beat;
    // Read after the stop, so the ages below are counted from the heartbeat that stays in the
    // file.
    ASSERT_TRUE(Read(state + "/heartbeat.json", beat));
    FakeClock fake;
    ClockGuard guard(fake.Make());
    struct Case {
      std::chrono::nanoseconds age;
      bool running;
    };
    // The edges of the accepted range: exactly 5 s still runs, one nanosecond more does not, and
    // neither does a beat 1 s in the future.
    for (auto c : {Case{std::chrono::seconds(5), true}, Case{std::chrono::seconds(5) + std::chrono::nanoseconds(1), false},
                   Case{-std::chrono::seconds(1), false}}) {
      fake.wall = beat.Add(c.age);
      auto live = runningWatch(state);
      EXPECT_EQ(live.running, c.running) << c.age.count();
      if (!c.running) { EXPECT_EQ(live.err.message(), "watcher is not responding; inspect " + state + "/watch.log"); }
    }
  }

  // hung: the stop protocol gives up after 15 s (on the fake clock) and
  // leaves the pause file.
  {
    FakeClock fake;
    // The last beat is no later than the present, so a wall clock 6 s ahead makes it older than
    // the 5 s allowed.
    fake.wall = base::Time::FromSys(std::chrono::system_clock::now()).Add(std::chrono::seconds(6));
    ClockGuard guard(fake.Make());
    auto hung = runningWatch(state);
    EXPECT_FALSE(hung.running);
    EXPECT_EQ(hung.err.message(), "watcher is not responding; inspect " + state + "/watch.log");
    // The suspended child cannot see the pause file, so each look gives the same error, and at the
    // limit that error is returned instead of the general timeout.
    auto stop = stopWatcher(base::Context::Background(), state);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message(), "watcher is not responding; inspect " + state + "/watch.log");
    EXPECT_TRUE(fs::exists(state + "/paused.json"));
    // The lifecycle lock must be released after a failed stop too, or the next start or stop would
    // wait 15 s for it.
    EXPECT_FALSE(*publock::Held(state, kLifecycleLock));
  }
  // Resumed, it obeys the pause file: exited.
  ASSERT_TRUE(w.child.Signal(SIGCONT));
  auto exit = w.child.Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  // Exit code 0 comes only from the branch that found the pause file, here the one the failed stop
  // left behind.
  EXPECT_EQ(exit->exit_code, 0);
  auto exited = runningWatch(state);
  EXPECT_FALSE(exited.running);
  EXPECT_TRUE(exited.err.empty()) << exited.err.message();
  EXPECT_FALSE(fs::exists(state + "/process.json"));

  // The stop protocol against a live watcher, on the real clock.
  fs::remove(state + "/paused.json");
  // The old pause file had to go first, since a watcher that finds it ends at once.
  Watcher w2 = Watcher::Start(state, "run");
  ASSERT_TRUE(runningWatch(state).running);
  ASSERT_TRUE(stopWatcher(base::Context::Background(), state));
  EXPECT_TRUE(fs::exists(state + "/paused.json"));
  EXPECT_FALSE(runningWatch(state).running);
  ASSERT_TRUE(w2.child.Wait(base::Context::Background()));

  // Killed without cleaning up: the files stay, the lock goes: absent.
  fs::remove(state + "/paused.json");
  Watcher w3 = Watcher::Start(state, "run");
  w3.child.Kill();
  ASSERT_TRUE(w3.child.Wait(base::Context::Background()));
  EXPECT_TRUE(fs::exists(state + "/process.json"));
  // The record left by the killed child is not even read, because the free lock settles the answer
  // first.
  auto dead = runningWatch(state);
  EXPECT_FALSE(dead.running);
  EXPECT_TRUE(dead.err.empty());
  // The onboarding reset's variant waits for the lock only.
  EXPECT_TRUE(stopWatcher(base::Context::Background(), state, stopUntil::lockFree));
}

TEST(WatchPaths, LifecycleLockWaitsAndIsNotInherited) {
  TempDir tmp;
  auto ctx = base::Context::Background();
  auto lock = lifecycleLock(ctx, tmp.path());
  ASSERT_TRUE(lock);
  {
    // Busy elsewhere: tried every 100 ms for 15 s, then the busy error.
    FakeClock fake;
    ClockGuard guard(fake.Make());
    // The first lock is held by this same process, and still the second attempt must find it busy.
    auto second = lifecycleLock(ctx, tmp.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(publock::Busy(second.error()));
    EXPECT_EQ(fake.sleeps, 150);
  }
  // A detached child started meanwhile keeps nothing of ours open.
  auto pid = base::StartDetached({.argv = {"sleep", "600"}, .env = base::CurrentEnvironment()}, "");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(lock->Close());
  // Signal 0 only asks whether the process exists. The child must still be alive here, or the free
  // lock below would prove nothing about inheritance.
  EXPECT_EQ(::kill(*pid, 0), 0);
  // Had the child inherited the descriptor, closing ours would leave the lock held for as long as
  // the child sleeps.
  EXPECT_FALSE(*publock::Held(tmp.path(), kLifecycleLock));
  auto again = lifecycleLock(ctx, tmp.path());
  EXPECT_TRUE(again);
  ::kill(*pid, SIGKILL);
}

}  // namespace watch_paths_test
}  // namespace velmor::watch
