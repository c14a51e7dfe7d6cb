/*
 * Checks the supervisor's decisions against real state directories in a temporary tree: which
 * runtimes are suspended, pruned or reported, and when a review is waiting. Tests write the
 * records that the running program reads, call one function with an explicit time, and then look
 * at its result and at the marker files left behind. Graces and age limits are crossed by shifting
 * that time, not by waiting. The table of first-seen times belongs to the test and is passed from
 * one pass to the next, as a runtime's grace counts from its entry there.
 */
#include "watch/runtime_supervisor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "support/child_body.h"
#include "support/tempdir.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/runtime_idle.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch {
namespace runtime_supervisor_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Ages count back from this instant: a request 600 s old was made at 1799999400.
const base::Time kT0 = base::Time::Unix(1800000000);

// A background watcher as the supervisor sees it: holds "watcher", keeps
// a managed process record and beats every 200 ms until paused.json
// appears.
int ManagedWatcherBody(const std::vector<std::string>& args) {
  const std::string& state = args.at(0);
  // Held until the body returns, so a watcher that is alive still owns the lock. The exit codes 7,
  // 8 and 9 tell the failing step apart.
  auto lock = publock::TryAcquire(state, kWatcherLock);
  if (!lock) return 7;
  auto now = [] { return base::Time::FromSys(std::chrono::system_clock::now()).Local(); };
  watchProcess p{.pid = ::getpid(), .session = "s", .managed_session = "token", .consented_at = base::Time::Unix(1)};
  if (!Write(state + "/process.json", p) || !Write(state + "/heartbeat.json", now())) return 8;
  // Printed only once both records exist, so a parent that has read this line can load
  // heartbeat.json at once.
  std::puts("running");
  // Output to a pipe is buffered; without the flush the parent would wait for a line that stays in
  // this process.
  std::fflush(stdout);
  while (!paused(state)) {
    if (!Write(state + "/heartbeat.json", now())) return 9;
    std::this_thread::sleep_for(200ms);
  }
  return 0;
}
// The initializer registers the body before the tests run, under the name the parent later passes
// to ChildBodyOptions.
const bool kManagedWatcherBody = testing::RegisterChildBody("runtime-supervisor-watcher", &ManagedWatcherBody);

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class RuntimeSupervisor : public ::testing::Test {
 protected:
  // Accepts any name, so tests also use it to make directories that must not be taken for
  // releases.
  std::string Runtime(const std::string& version) {
    std::string dir = consent + "/runtimes/" + version;
    fs::create_directories(dir);
    return dir;
  }
  // Asks for an idle suspension in particular; the mere presence of paused.json would also match a
  // user's pause.
  bool Suspended(const std::string& state) { return idleRuntime(state); }
  TempDir tmp;
  // Declared after tmp because members are initialized in that order and this path is built from
  // it.
  std::string consent = tmp / "watch/d";
};

TEST_F(RuntimeSupervisor, NewRuntimesGetTheirGraceAndOtherEntriesAreIgnored) {
  const std::string a = Runtime("2026.11.20.1");
  for (const char* other : {"2026.11.20.1-rc.1", "2026.01.1.1", "latest"}) Runtime(other);
  // A well-formed release name is not enough: this one is a file, so it must not enter the table
  // either.
  testing::WriteFile(consent + "/runtimes/2026.11.20.2", "a plain file");
  firstSeenTable seen;
  ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0));
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0.Add(119s)));
  EXPECT_FALSE(Exists(a + "/paused.json"));

  // One appearing later gets its own 120 s from when it was first seen.
  const std::string b = Runtime("2026.11.20.3");
  // The grace ends at exactly 120 s: the runtime entered at kT0 is suspended by the same pass that
  // first enters b, whose own grace then runs to 240 s.
  ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0.Add(120s)));
  EXPECT_TRUE(Suspended(a));
  EXPECT_FALSE(Exists(b + "/paused.json"));
  ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0.Add(240s)));
  EXPECT_TRUE(Suspended(b));
  for (const char* other : {"2026.11.20.1-rc.1", "2026.01.1.1", "latest"}) {
    EXPECT_FALSE(Exists(consent + "/runtimes/" + other + "/paused.json")) << other;
  }
  EXPECT_EQ(seen.size(), 2u);

  // No runtimes directory: nothing to do.
  firstSeenTable none;
  EXPECT_TRUE(reconcileIdleRuntimes(base::Context::Background(), tmp / "other", none, kT0));
}

TEST_F(RuntimeSupervisor, WorkOfARuntime) {
  const std::string state = Runtime("2026.11.20.1");
  const std::string repo = "/src/app";
  const Owner owner{.Session = "s1", .Turn = "t1"};
  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool work;
  };
  // Returns a set-up to run later, so the parameters are captured by copy. The state holds a
  // request by owner for f1, and a non-empty status adds a feed as the answer. That answer
  // finishes the request only if its owner and fingerprint both match: a ready feed of turn t0, or
  // one for f0, leaves the runtime with work.
  auto request = [&](std::chrono::seconds age, std::string status, Owner feedOwner, std::string fingerprint) {
    return [=, this] {
      State st{.RequestedAt = kT0.Add(-age), .Owner = owner, .Fingerprint = "f1"};
      ASSERT_TRUE(Write(StatePath(state, repo), st));
      if (status.empty()) return;
      Feed feed{.Owner = feedOwner, .Fingerprint = fingerprint, .AssessmentStatus = status};
      ASSERT_TRUE(Write(FeedPath(state, repo), feed));
    };
  };
  // Records one running operation that started age ago. It counts as work only when it is
  // attributable and within the 30 minutes.
  auto operation = [&](std::chrono::seconds age, bool attributable) {
    return [=] {
      State st;
      st.Active = std::map<std::string, Operation>{{"tool-1", Operation{.Started = kT0.Add(-age), .Attributable = attributable}}};
      ASSERT_TRUE(Write(StatePath(state, repo), st));
    };
  };
  // The ages sit close to the limits: 1740 s is 29 min and 1860 s is 31 min around
  // kRuntimeWorkAge, while the activity cases lie one second either side of kRuntimeGrace.
  const std::vector<Case> cases = {
      {"nothing at all", [] {}, false},
      {"activity 119 s ago", [&] { ASSERT_TRUE(recordRuntimeActivity(state, kT0.Add(-119s))); }, true},
      {"activity 121 s ago", [&] { ASSERT_TRUE(recordRuntimeActivity(state, kT0.Add(-121s))); }, false},
      {"request 10 min ago, analyzing", request(600s, "analyzing", owner, "f1"), true},
      {"request 10 min ago, ready", request(600s, "ready", owner, "f1"), false},
      {"request 10 min ago, unavailable", request(600s, "unavailable", owner, "f1"), false},
      {"request 10 min ago, ready for another turn", request(600s, "ready", Owner{"s1", "t0"}, "f1"), true},
      {"request 10 min ago, ready for other changes", request(600s, "ready", owner, "f0"), true},
      {"request 10 min ago, no feed", request(600s, "", owner, "f1"), true},
      {"request 31 min ago, analyzing", request(1860s, "analyzing", owner, "f1"), false},
      {"attributable operation 29 min old", operation(1740s, true), true},
      {"attributable operation 31 min old", operation(1860s, true), false},
      {"operation not attributable", operation(60s, false), false},
      {"unreadable capture state", [&] { testing::WriteFile(StatePath(state, repo), "{"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since a record left by the one before could supply the work, or hide
    // its absence.
    fs::remove_all(state);
    fs::create_directories(state);
    c.setUp();
    EXPECT_EQ(runtimeHasWork(state, kT0), c.work);
  }
  // A runtime with work is not suspended, one without is.
  fs::remove_all(state);
  fs::create_directories(state);
  request(600s, "analyzing", owner, "f1")();
  // Leaving a runtime with work alone is a success too, so only the missing marker shows what was
  // decided.
  ASSERT_TRUE(suspendIdleRuntime(base::Context::Background(), state, kT0));
  EXPECT_FALSE(Exists(state + "/paused.json"));
  // Only the status differs from the request above, so the finished review alone turns the runtime
  // idle.
  request(600s, "ready", owner, "f1")();
  ASSERT_TRUE(suspendIdleRuntime(base::Context::Background(), state, kT0));
  EXPECT_TRUE(Suspended(state));
}

TEST_F(RuntimeSupervisor, AUserPauseIsNeverTakenForIdle) {
  const std::string state = Runtime("2026.11.20.1");
  // Written without an idle-pause.json beside it, which is what makes it a user's pause.
  testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
  firstSeenTable seen;
  // The pass at 0 s enters the runtime; at 120 s and 200 s its grace is over, so the pause is what
  // keeps the idle marker away.
  for (auto at : {0s, 120s, 200s}) ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0.Add(at)));
  EXPECT_FALSE(Exists(state + "/idle-pause.json"));

  // A profile-wide pause neither.
  fs::remove(state + "/paused.json");
  testing::WriteFile(consent + "/paused.json", "\"2026-01-01T00:00:00Z\"");
  ASSERT_TRUE(reconcileIdleRuntimes(base::Context::Background(), consent, seen, kT0.Add(300s)));
  EXPECT_FALSE(Exists(state + "/idle-pause.json"));
}

TEST_F(RuntimeSupervisor, ABusyLifecycleLockDefersTheSuspension) {
  const std::string state = Runtime("2026.11.20.1");
  auto held = publock::TryAcquire(state, kLifecycleLock);
  ASSERT_TRUE(held);
  // The runtime has no records and hence no work, so the held lock is the only thing that prevents
  // the suspension. Putting it off is no error.
  ASSERT_TRUE(suspendIdleRuntime(base::Context::Background(), state, kT0));
  EXPECT_FALSE(Exists(state + "/paused.json"));
}

// A hook that starts the supervisor waits for another starter only as
// long as its own deadline, never a full lock wait beyond it.
TEST_F(RuntimeSupervisor, AStartWaitsNoLongerThanItsContext) {
  const std::string dir = consent + "/supervisor";
  fs::create_directories(dir);
  // Plays the other starter, which holds the lock for the whole test.
  auto held = publock::TryAcquire(dir, kLifecycleLock);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so any wait for the lock has to end at once.
  cancel();
  auto started = ensureWatchSupervisorBinary(ctx, base::Environment(), consent, "http://127.0.0.1:9/api", "default",
                                             "/bin/false", "2026.11.20.1");
  ASSERT_FALSE(started);
  // The context's own error comes back, and the missing process record below shows that no
  // supervisor was started.
  EXPECT_EQ(started.error().message(), ctx.Err().message());
  EXPECT_FALSE(Exists(dir + "/process.json"));
}

TEST_F(RuntimeSupervisor, AWatcherThatDoesNotStopIsReportedAtEveryPass) {
  const std::string state = Runtime("2026.11.20.1");
  auto ctx = base::Context::Background();
  auto child = base::Child::Start(ctx, testing::ChildBodyOptions("runtime-supervisor-watcher", {state}));
  ASSERT_TRUE(child);
  auto line = child->ReadSome(ctx, base::Stream::kStdout, 64);
  ASSERT_TRUE(line && !line->empty());
  // Stopped, it never sees the markers; its last beat stays fresh on the
  // lifecycle clock.
  ASSERT_TRUE(child->Signal(SIGSTOP));
  base::Time beat;
  ASSERT_TRUE(Read(state + "/heartbeat.json", beat));
  // Kept to be put back below, because the clock is shared with the other tests of this process.
  lifecycleClock saved = watchClock();
  watchClock().now = [beat] { return beat.Add(1s); };

  // Entered by hand at kT0, so the first pass, at 120 s, already suspends the runtime.
  firstSeenTable seen{{state, kT0}};
  ASSERT_TRUE(reconcileIdleRuntimes(ctx, consent, seen, kT0.Add(120s)));
  ASSERT_TRUE(Suspended(state));
  // This is 15 s after the suspension, which is still allowed; only more than kSuspensionStopLimit
  // is an error, so 136 s is the first failing pass.
  EXPECT_TRUE(reconcileIdleRuntimes(ctx, consent, seen, kT0.Add(135s)));
  // The times are one kSupervisorPass apart, and the same error must return each time instead of
  // being reported once.
  for (auto at : {136s, 141s, 146s}) {
    auto pass = reconcileIdleRuntimes(ctx, consent, seen, kT0.Add(at));
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), "retire runtime 2026.11.20.1: watcher did not stop after automatic suspension");
  }
  watchClock() = saved;
  child->Kill();
  (void)child->Wait(ctx);
}

// Prompt receipts and the per-session lock directories of hook forwarding
// go a week after their last change, as turn records do; a session lock
// that is held, or whose session still has a receipt, stays.
TEST_F(RuntimeSupervisor, OldPromptReceiptsAndSessionLocksGo) {
  const std::string state = Runtime("2026.11.20.1");
  const std::string other = Runtime("dev");  // no release: not ours to prune
  auto age = [](const std::string& path, const base::Time& at) {
    struct timespec times[2] = {{at.UnixSeconds(), 0}, {at.UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  auto receipt = [&](const std::string& dir, const std::string& session, const base::Time& at) {
    const std::string path = RecordPath(dir, "prompt-receipts", session);
    EXPECT_TRUE(Write(path, at));
    // The age is set after the write, which would otherwise leave the current time on the file.
    age(path, at);
    return path;
  };
  auto sessionDir = [&](const std::string& dir, const std::string& session, const base::Time& at) {
    const std::string path = dir + "/hook-sessions/" + base::Sha256Hex(session);
    // Taking the lock creates the directory. Its age is set last, since adding an entry to a
    // directory renews its modification time.
    auto lock = lifecycleLock(base::Context::Background(), path);
    EXPECT_TRUE(lock) << lock.error().message();
    (void)lock->Close();
    age(path, at);
    return path;
  };
  // One second past seven days, so just old enough to go.
  const base::Time week = kT0.Add(-std::chrono::hours(7 * 24) - 1s);
  const base::Time day = kT0.Add(-std::chrono::hours(24));
  const std::string oldReceipt = receipt(state, "old", week);
  const std::string oldSession = sessionDir(state, "old", week);
  const std::string freshReceipt = receipt(state, "talking", day);
  const std::string talking = sessionDir(state, "talking", week);  // its receipt is recent
  const std::string silent = sessionDir(state, "silent", week);
  const std::string recent = sessionDir(state, "recent", day);
  const std::string busy = sessionDir(state, "busy", week);
  auto held = lifecycleLock(base::Context::Background(), busy);
  ASSERT_TRUE(held);
  // Set again after the lock was taken, so that the held lock, and not a fresh time, is what keeps
  // the directory.
  age(busy, week);
  const std::string elsewhere = receipt(other, "old", week);

  // True because the pass got through everything: its three removals are far below
  // kRuntimeSessionPruneBatch.
  EXPECT_TRUE(pruneRuntimeSessions(consent, kT0));
  EXPECT_FALSE(Exists(oldReceipt));
  // The receipt and the lock directory of one session go in the same pass, as the receipt removed
  // first no longer holds the directory back.
  EXPECT_FALSE(Exists(oldSession));
  EXPECT_FALSE(Exists(silent));
  // Each stays for a different reason: a recent receipt, a session that has one, a recent
  // directory, a held lock, and a runtime that is no release.
  for (const std::string& kept : {freshReceipt, talking, recent, busy, elsewhere}) EXPECT_TRUE(Exists(kept)) << kept;

  // Released, the lock goes with its directory at the next pass, and a
  // forwarding that comes later makes it anew.
  (void)held->Close();
  EXPECT_TRUE(pruneRuntimeSessions(consent, kT0));
  EXPECT_FALSE(Exists(busy));
  auto again = lifecycleLock(base::Context::Background(), busy);
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(RuntimeSupervisor, CompletedReviewWaiting) {
  const std::string state = Runtime("2026.11.20.1");
  const Owner owner{.Session = "s1", .Turn = "t1"};
  // The turn leads to the repository whose feed is examined, and r0 stands as already handed over.
  Turn turn{.Repositories = {"/src/app"}, .Owner = owner, .Delivered = {"r0"}};
  ASSERT_TRUE(Write(TurnPath(state, "s1"), turn));
  struct Case {
    std::string name, event, turn, reviewID, status;
    std::chrono::seconds age;
    bool want;
  };
  // 7200 s is 2 h, within the 24 h of kCompletedReviewAge, and 90000 s is 25 h, beyond it. An
  // empty turn, as in the PostToolUse case, does not restrict the match.
  const std::vector<Case> cases = {
      {"ready 2 h ago", "Stop", "t1", "r1", "ready", 7200s, true},
      {"after a tool call", "PostToolUse", "", "r1", "ready", 7200s, true},
      {"ready 25 h ago", "Stop", "t1", "r1", "ready", 90000s, false},
      {"already delivered", "Stop", "t1", "r0", "ready", 60s, false},
      {"still analyzing", "Stop", "t1", "r1", "analyzing", 60s, false},
      {"another turn", "Stop", "t2", "r1", "ready", 60s, false},
      {"before a tool call", "PreToolUse", "t1", "r1", "ready", 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed{.Owner = owner, .ReviewID = c.reviewID, .AssessmentStatus = c.status, .Updated = kT0.Add(-c.age)};
    // Each case overwrites the same feed, so nothing has to be cleared in between.
    ASSERT_TRUE(Write(FeedPath(state, "/src/app"), feed));
    EXPECT_EQ(completedReviewWaiting(state, c.event, "s1", c.turn, kT0), c.want);
  }
  // Session s2 has no turn record, so the ready feed left by the last case is not its own.
  EXPECT_FALSE(completedReviewWaiting(state, "Stop", "s2", "", kT0));
}

}  // namespace runtime_supervisor_test
}  // namespace velmor::watch
