// Session bindings and the setup task a session or scope comes back to,
// over a real store directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "managed/session.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "publock/publock.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace {

// Runs the session binding and setup look-up functions against a real store in a temporary
// directory. Tests save tasks through the store, then call the free functions with only the
// store's root path, so what those functions learn of other tasks comes from files. A change to an
// in-memory task therefore has to be saved before a look-up can see it. The fixture's scope
// supplies both the fields of each new task and the argument of the look-ups, so the two match
// unless a test alters one.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Init()); }

  // Saving records the session id in the task but writes no binding; a test that needs one calls
  // BindSession itself. The save is checked with EXPECT because ASSERT can't be used in a function
  // that returns a value.
  Task task(std::string purpose, std::string session = "", std::string stage = "preparing") {
    Task t = NewTask();
    t.handle = NewHandle().value();
    t.api = scope_.api;
    t.profile = scope_.profile;
    t.agent = scope_.agent;
    t.repo = scope_.root;
    t.purpose = std::move(purpose);
    t.stage = std::move(stage);
    t.capabilities.session_id = std::move(session);
    EXPECT_TRUE(store_.Save(t));
    return t;
  }

  testing::TempDir dir_;
  // Must stay declared after dir_, whose path its initializer reads. The clock is fixed, so
  // successive saves stamp the same time.
  Store store_{.root = dir_.path() + "/managed", .now = [] { return base::Time::Unix(1'800'000'000); }};
  SetupScope scope_{.api = "https://api.example.test/api", .profile = "default", .agent = "codex", .root = "/w/repo"};
};

TEST_F(SessionTest, BindingOwnsTheSessionUntilItsTaskCompletes) {
  Task first = task("coding", "s1");
  ASSERT_TRUE(BindSession(store_.root, first));
  EXPECT_EQ(ReadSessionBinding(store_.root, SessionKey(scope_, "s1")).value(), first.handle);

  Task second = task("coding", "s1");
  auto refused = BindSession(store_.root, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "session already owns task " + first.handle + "; resume it before creating another task");

  first.stage = "complete";
  // BindSession receives only the second task, so it can learn that the first has completed only
  // from the saved record.
  ASSERT_TRUE(store_.Save(first));
  ASSERT_TRUE(BindSession(store_.root, second));
  EXPECT_EQ(ReadSessionBinding(store_.root, SessionKey(scope_, "s1")).value(), second.handle);

  // A held session lock fails the binding at once.
  auto held = TryLock(store_.root, "session-" + SessionKey(scope_, "s1"));
  ASSERT_TRUE(held);
  // The second task already owns this binding, so the refusal can come only from the lock, which
  // `held` keeps until the test ends.
  auto busy = BindSession(store_.root, second);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(publock::Busy(busy.error()));
}

TEST_F(SessionTest, KeyCoversEveryPartOfTheScope) {
  const std::string key = SessionKey(scope_, "s");
  for (auto change : {&SetupScope::api, &SetupScope::profile, &SetupScope::agent, &SetupScope::root}) {
    SetupScope other = scope_;
    other.*change += "x";
    EXPECT_NE(SessionKey(other, "s"), key);
  }
  EXPECT_NE(SessionKey(scope_, "t"), key);
}

TEST_F(SessionTest, ClearingStaleBindingsLeavesOnlyTheTasksOwnSession) {
  Task t = task("coding", "old");
  ASSERT_TRUE(BindSession(store_.root, t));
  Task other = task("coding", "keep");
  ASSERT_TRUE(BindSession(store_.root, other));
  // The binding under "old" still names the task after it is bound under "new", which gives
  // ClearStaleSessions something to remove.
  t.capabilities.session_id = "new";
  ASSERT_TRUE(BindSession(store_.root, t));
  ASSERT_TRUE(ClearStaleSessions(store_.root, t));
  EXPECT_TRUE(base::IsNotExist(ReadSessionBinding(store_.root, SessionKey(scope_, "old")).error()));
  EXPECT_EQ(ReadSessionBinding(store_.root, SessionKey(scope_, "new")).value(), t.handle);
  EXPECT_EQ(ReadSessionBinding(store_.root, SessionKey(scope_, "keep")).value(), other.handle);
}

TEST_F(SessionTest, PendingSetupIsTheSingleOpenUnboundSetupOfTheScope) {
  // Nothing has been saved yet and Init made only the root, so an empty store must give an empty
  // handle, not an error.
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), "");
  task("coding");
  // No binding is written here: the session id in the record is enough to rule the task out.
  task("setup", "bound");
  task("setup", "", "complete");
  Task paused = task("setup");
  paused.paused = true;
  ASSERT_TRUE(store_.Save(paused));
  Task elsewhere = task("setup");
  elsewhere.repo = "/w/linked";
  ASSERT_TRUE(store_.Save(elsewhere));
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), "");

  Task pending = task("setup");
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), pending.handle);
  task("setup");
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), "") << "two are ambiguous, not an error";
}

TEST_F(SessionTest, PendingSetupOfALargeStoreAnswersAsOnePassDoes) {
  // Enough records that they are read side by side.
  for (int i = 0; i < 300; i++) task("coding");
  Task pending = task("setup");
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), pending.handle);

  // A record that is no regular file fails the look-up, wherever the
  // listing puts it, and does not hold it up.
  const std::string fifo = store_.root + "/tasks/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(PendingSetup(store_.root, scope_));
  // The fifo has to go before the next look-up, which would otherwise fail on it instead of
  // reporting two candidates.
  ASSERT_EQ(::unlink(fifo.c_str()), 0);

  task("setup");
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), "");
}

TEST_F(SessionTest, PendingSetupReadsOnWhenTheDecidingFieldsLieBeyondTheFirstRead) {
  // The prompt is stored before the purpose: a long one pushes the fields
  // that decide a record past the scan's first reads.
  Task coding = task("coding");
  // At 40 KiB this prompt delays the purpose that rules the task out; the 20 KiB one below delays
  // the purpose that lets its task qualify.
  coding.prompt = std::string(40 * 1024, 'c');
  ASSERT_TRUE(store_.Save(coding));
  Task pending = task("setup");
  pending.prompt = std::string(20 * 1024, 's');
  ASSERT_TRUE(store_.Save(pending));
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), pending.handle);
}

TEST_F(SessionTest, ResumableSetupFollowsTheBindingThenThePendingTask) {
  Task pending = task("setup");
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "").value(), pending.handle);
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "s").value(), pending.handle);

  // Carrying a session id keeps this task out of the pending look-up, so the first one remains the
  // single candidate.
  Task setup = task("setup", "s");
  ASSERT_TRUE(BindSession(store_.root, setup));
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "s").value(), setup.handle);

  setup.paused = true;
  ASSERT_TRUE(store_.Save(setup));
  // A paused bound task is an error even though a pending setup exists; there is no fallback to
  // it.
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "s").error().message(),
            "session task " + setup.handle + " is paused; resume it explicitly");

  Task coding = task("coding", "c");
  ASSERT_TRUE(BindSession(store_.root, coding));
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "c").error().message(),
            "session already owns task " + coding.handle + "; resume it before creating another task");
  coding.stage = "complete";
  ASSERT_TRUE(store_.Save(coding));
  // The binding still names the completed coding task, yet the look-up passes over it to the
  // pending setup.
  EXPECT_EQ(ResumableSetup(store_.root, scope_, "c").value(), pending.handle);
}

TEST_F(SessionTest, PendingSetupNeverReadsAJournaledDiff) {
  // A coding task whose record is cut off inside its submission: a reader
  // that went that far would fail on it.
  Task coding = task("coding");
  const std::string path = store_.TaskPath(coding.handle);
  // The repo, service, profile and agent all match the scope, so the purpose is what rules the
  // record out, and it stands before the unterminated diff string.
  std::string cut = R"({"schema":2,"handle":")" + coding.handle + R"(","repo":"/w/repo","repository_id":"","api":")" +
                    scope_.api + R"(","profile":"default","agent":"codex","release":"","bootstrap":{},)" +
                    R"("capabilities":{"hooks":false},"base":"","prompt":"p","purpose":"coding","created":"x","submission":{"diff":"@@)";
  ASSERT_TRUE(base::WriteFileAtomic(path, cut));
  Task pending = task("setup");
  EXPECT_EQ(PendingSetup(store_.root, scope_).value(), pending.handle);
}

}  // namespace
}  // namespace velmor::managed
