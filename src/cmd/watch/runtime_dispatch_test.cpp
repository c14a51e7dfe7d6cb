#include "cmd/watch/runtime_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "support/tempdir.h"
#include "watch/runtime_idle.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace {

TEST(RuntimeDispatchTest, WhichReleasesSeeAnEvent) {
  testing::TempDir dir;
  const std::string held = dir / "held";  // its turn record holds s1/t1 with a repository
  const std::string bare = dir / "bare";  // its turn record holds s1/t1 without one
  const std::string none = dir / "none";  // no turn record
  watch::Turn turn;
  turn.Owner = {.Session = "s1", .Turn = "t1"};
  ASSERT_TRUE(watch::Write(watch::TurnPath(bare, "s1"), turn));
  turn.Repositories = {"/repo"};
  ASSERT_TRUE(watch::Write(watch::TurnPath(held, "s1"), turn));

  struct Case {
    std::string name, state, version, event, turn;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"a prompt reaches every release", none, "2026.1.1.1", "UserPromptSubmit", "t9", true},
      {"the pinned release sees everything", none, "2026.1.1.2", "PreToolUse", "t9", true},
      {"another release, its turn", held, "2026.1.1.1", "PreToolUse", "t1", true},
      {"another release, an event without a turn", held, "2026.1.1.1", "Stop", "", true},
      {"another release, another turn", held, "2026.1.1.1", "PreToolUse", "t2", false},
      {"another release, a turn without repositories", bare, "2026.1.1.1", "PreToolUse", "t1", false},
      {"another release without a turn record", none, "2026.1.1.1", "PreToolUse", "t1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks::HookInput event{.Session = "s1", .Turn = c.turn, .Event = c.event};
    EXPECT_EQ(hookRuntimeSelected(c.state, c.version, "2026.1.1.2", event), c.selected);
  }
  // A record of another session under this session's name is not its.
  turn.Owner.Session = "s2";
  ASSERT_TRUE(watch::Write(watch::TurnPath(held, "s1"), turn));
  EXPECT_FALSE(hookRuntimeSelected(held, "2026.1.1.1", "2026.1.1.2",
                                   hooks::HookInput{.Session = "s1", .Turn = "t1", .Event = "PreToolUse"}));
}


// A runtime state directory below its consent directory, suspended for
// idleness the way the supervisor leaves it.
struct idleRuntimeDir {
  testing::TempDir dir;
  std::string runtime = dir / "runtimes/2026.1.1.2";
  idleRuntimeDir() {
    for (std::string_view name : {watch::kIdlePauseFile, watch::kPausedFile}) {
      EXPECT_TRUE(watch::WriteBytes(paths::Join({runtime, name}), "\"2026-01-01T00:00:00Z\""));
    }
  }
  bool exists(std::string_view name) const { return std::filesystem::exists(paths::Join({runtime, name})); }
};

TEST(RuntimeDispatchTest, PreparationWakesARuntimeForAnEditInItsCheckout) {
  const base::Time now = base::Time::FromSys(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  const hooks::HookInput edit{.Tool = "Edit", .Session = "s1", .Event = "PreToolUse"};
  {
    idleRuntimeDir r;
    ASSERT_TRUE(prepareHookRuntime(base::Context::Background(), r.runtime, true, edit, now));
    base::Time activity;
    ASSERT_TRUE(watch::Read(paths::Join({r.runtime, "activity.json"}), activity));
    EXPECT_EQ(activity, now);
    EXPECT_FALSE(r.exists(watch::kPausedFile));
    EXPECT_FALSE(r.exists(watch::kIdlePauseFile));
  }
  // In a runtime the checkout does not pin, the edit records no activity
  // and an idle runtime stays suspended; one not yet suspended is at once.
  {
    idleRuntimeDir r;
    ASSERT_TRUE(prepareHookRuntime(base::Context::Background(), r.runtime, false, edit, now));
    EXPECT_FALSE(r.exists("activity.json"));
    EXPECT_TRUE(watch::idleRuntime(r.runtime));
    std::filesystem::remove(paths::Join({r.runtime, watch::kPausedFile}));
    ASSERT_TRUE(prepareHookRuntime(base::Context::Background(), r.runtime, false, edit, now));
    EXPECT_TRUE(watch::idleRuntime(r.runtime));
  }
  // The user's pause of the profile is never lifted, nor is activity kept.
  {
    idleRuntimeDir r;
    ASSERT_TRUE(watch::WriteBytes(r.dir / "paused.json", "\"2026-01-01T00:00:00Z\""));
    ASSERT_TRUE(prepareHookRuntime(base::Context::Background(), r.runtime, true, edit, now));
    EXPECT_FALSE(r.exists("activity.json"));
    EXPECT_TRUE(r.exists(watch::kPausedFile));
  }
}

// Preparation and forwarding wait for locks another hook holds only as
// long as the dispatch's deadline: an ended context ends the wait.
TEST(RuntimeDispatchTest, LockWaitsEndWithTheDispatchDeadline) {
  idleRuntimeDir r;
  const hooks::HookInput event{.Session = "s1", .Event = "PreToolUse"};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();

  auto held = publock::TryAcquire(r.runtime, watch::kLifecycleLock);
  ASSERT_TRUE(held);
  auto prepared = prepareHookRuntime(ctx, r.runtime, true, event, base::Time());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), ctx.Err().message());
  (void)held->Close();

  std::filesystem::remove(paths::Join({r.runtime, watch::kPausedFile}));
  const std::string session = paths::Join({r.runtime, "hook-sessions", base::Sha256Hex("s1")});
  auto sessionHeld = publock::TryAcquire(session, watch::kLifecycleLock);
  ASSERT_TRUE(sessionHeld);
  ReleaseHookRun run{.runtimeState = r.runtime, .watchDir = r.dir.path(), .event = &event};
  auto forwarded = runtimeHookOutput(ctx, run);
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.error().message(), ctx.Err().message());
}

}  // namespace
}  // namespace velmor::cmd
