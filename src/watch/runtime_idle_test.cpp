/*
 * Checks how pause markers are told apart and lifted, which checkouts keep a runtime busy, and in
 * which order the configuration locks are taken. The fixture lays a runtime directory below a
 * consent directory, as the shared pause lookup expects, and the tests write marker files into
 * both. Locks held by the test itself play the part of a running watcher or a rival writer, and
 * InstantWaits replaces the process-wide watch clock so that those waits run out at once.
 */
#include "watch/runtime_idle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/config_lock.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch {
namespace runtime_idle_test {

namespace fs = std::filesystem;
using testing::TempDir;

// The 15 s waits pass at once: every sleep moves the monotonic time on.
class InstantWaits {
 public:
  // Copies the whole clock first; the replacements capture this object, so it must outlive every
  // wait that uses them.
  InstantWaits() : saved_(watchClock()) {
    watchClock().monotonic = [this] { return mono_; };
    watchClock().sleep = [this](const base::Context&, base::Clock::duration d) -> base::Status {
      mono_ += d;
      return base::Ok();
    };
  }
  // Without this, later tests would call functions that point into a destroyed object.
  ~InstantWaits() { watchClock() = saved_; }

 private:
  lifecycleClock saved_;
  base::Clock::time_point mono_{};
};

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class RuntimeIdle : public ::testing::Test {
 protected:
  // The runtime lies below the consent directory, so this creates both.
  void SetUp() override { fs::create_directories(runtime); }
  // An empty idle writes no idle-pause.json but does not remove one left from before.
  void Mark(const std::string& dir, const std::string& pause, const std::string& idle = "") {
    testing::WriteFile(dir + "/paused.json", pause);
    if (!idle.empty()) testing::WriteFile(dir + "/idle-pause.json", idle);
  }
  TempDir tmp;
  std::string consent = tmp / "watch/d";
  std::string runtime = consent + "/runtimes/2026.1.1";
};

TEST_F(RuntimeIdle, IdleAndUserPauses) {
  struct Case {
    std::string name;
    std::string pause, idle, profilePause;
    bool idleWant, userWant;
  };
  const std::vector<Case> cases = {
      {"active", "", "", "", false, false},
      {"idle-suspended", "\"t1\"", "\"t1\"", "", true, false},
      {"paused by the user", "\"t1\"", "", "", false, true},
      {"user pause over an older suspension", "\"t2\"", "\"t1\"", "", false, true},
      {"suspended, and the profile paused", "\"t1\"", "\"t1\"", "\"t3\"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three files go before each case, since Mark only adds or overwrites and an earlier
    // marker would change the outcome.
    for (const std::string& f : {runtime + "/paused.json", runtime + "/idle-pause.json", consent + "/paused.json"}) {
      ::unlink(f.c_str());
    }
    if (!c.pause.empty()) Mark(runtime, c.pause, c.idle);
    if (!c.profilePause.empty()) testing::WriteFile(consent + "/paused.json", c.profilePause);
    EXPECT_EQ(idleRuntime(runtime), c.idleWant);
    EXPECT_EQ(userPaused(runtime), c.userWant);
  }
}

TEST_F(RuntimeIdle, ResumeLiftsOnlyAnIdleSuspensionOnceTheWatcherIsGone) {
  const auto ctx = base::Context::Background();
  // Paused by the user: left alone.
  Mark(runtime, "\"t2\"", "\"t1\"");
  ASSERT_TRUE(resumeIdleRuntime(ctx, runtime));
  EXPECT_TRUE(Exists(runtime + "/paused.json"));
  EXPECT_TRUE(Exists(runtime + "/idle-pause.json"));

  // Suspended, but its watcher still holds on: the markers stay.
  Mark(runtime, "\"t1\"", "\"t1\"");
  // Holding the watcher's lock makes the runtime look watched although no watcher runs.
  auto lock = publock::TryAcquire(runtime, kWatcherLock);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(Write(runtime + "/process.json", watchProcess{.pid = 1}));
  {
    InstantWaits fast;
    auto r = resumeIdleRuntime(ctx, runtime);
    ASSERT_FALSE(r);
    // The wait runs out and the failure comes back before either marker is touched.
    EXPECT_TRUE(r.error().message().starts_with("watcher heartbeat unavailable: ")) << r.error().message();
  }
  EXPECT_TRUE(idleRuntime(runtime));

  ASSERT_TRUE(lock->Close());
  // process.json is still there; releasing the lock is enough for the watcher to count as gone.
  ASSERT_TRUE(resumeIdleRuntime(ctx, runtime));
  EXPECT_FALSE(Exists(runtime + "/paused.json"));
  EXPECT_FALSE(Exists(runtime + "/idle-pause.json"));
}

TEST_F(RuntimeIdle, ActiveRepositoriesAreActiveAndApproved) {
  const auto ctx = base::Context::Background();
  const base::Environment env;
  testing::gitrepo::Repo approved, other;
  // Symbolic links are resolved so that the registered path and the configured directory are the
  // same text.
  const std::string a = fs::canonical(approved.root()).string(), o = fs::canonical(other.root()).string();
  Config cfg;
  cfg.Directories = {a};
  const base::Time now = base::Time::Unix(1'800'000'000);
  // Thirty days back, well outside the 14-day activity window.
  const base::Time month = now.Add(-std::chrono::hours(24 * 30));

  auto answer = activeRuntimeRepositories(ctx, env, runtime, now, Config{});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(*answer);
  // Active but not approved, approved but inactive: neither counts.
  ASSERT_TRUE(RegisterRepository(ctx, env, runtime, o, kSourceAgent, false, now));
  ASSERT_TRUE(RegisterRepository(ctx, env, runtime, a, kSourceAgent, false, month));
  // Directories stays empty on purpose: the listing registers configured directories as explicit,
  // and an explicit record is active however old its activity is.
  Config agentOnly;
  agentOnly.RepositoryIDs = {"/elsewhere/.git"};
  answer = activeRuntimeRepositories(ctx, env, runtime, now, agentOnly);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  ASSERT_TRUE(RegisterRepository(ctx, env, runtime, a, kSourceAgent, false, now));
  answer = activeRuntimeRepositories(ctx, env, runtime, now, cfg);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

TEST_F(RuntimeIdle, ConfigWritersTakeTheConsentLockFirstAndOnceWhenShared) {
  const auto ctx = base::Context::Background();
  {
    // One directory is locked once: a second take of the same lock by
    // this process would wait on itself.
    auto shared = lockConfigWrites(ctx, consent, consent + "/");
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_TRUE(shared->consent.held());
    // The trailing slash still names the consent directory, so only the consent lock is taken and
    // the state slot stays empty.
    EXPECT_FALSE(shared->state.held());
  }
  {
    auto both = lockConfigWrites(ctx, consent, runtime);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_TRUE(both->consent.held());
    EXPECT_TRUE(both->state.held());
    EXPECT_TRUE(*publock::Held(consent, kLifecycleLock));
    EXPECT_TRUE(*publock::Held(runtime, kLifecycleLock));
    // A second writer waits on the consent directory's lock, holding
    // nothing of the runtime's meanwhile.
    InstantWaits fast;
    auto second = lockConfigWrites(ctx, consent, consent + "/runtimes/2026.1.2");
    ASSERT_FALSE(second);
    EXPECT_TRUE(publock::Busy(second.error()));
    // The second runtime's lock is free after the failure, which fits the order of consent first,
    // then state.
    EXPECT_FALSE(*publock::Held(consent + "/runtimes/2026.1.2", kLifecycleLock));
  }
  // Leaving the scope released both locks without an explicit close.
  EXPECT_FALSE(*publock::Held(consent, kLifecycleLock));
  EXPECT_FALSE(*publock::Held(runtime, kLifecycleLock));
}

}  // namespace runtime_idle_test
}  // namespace velmor::watch
