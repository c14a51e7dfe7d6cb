// File-system events of a review loop on real repositories and real
// inotify: what wakes the loop and what never does. "Never" is checked by
// order, not by time: one watcher's events arrive in order, so once a
// marker made after a change has been handled, the change has been too.
#include "reviewloop/fsevents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "reviewloop/loop_fixture.h"

namespace velmor::reviewloop {
namespace {

namespace fsevents_test {

using looptest::eventually;
using looptest::wallNow;
namespace fs = std::filesystem;

struct eventsWorld {
  testing::TempDir dir;
  testing::gitrepo::Repo repo;
  std::string root;
  std::unique_ptr<filesystemEvents> events;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  int markers = 0;

  eventsWorld() : root(dir / "state") {
    auto [c, cf] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cf;
  }
  ~eventsWorld() {
    events.reset();
    cancel();
  }
  void start(const std::string& checkout, base::Time startedAt = {}) {
    eventsRunner r;
    r.root = root;
    r.startedAt = startedAt;
    r.env = base::Environment::Process();
    auto fe = filesystemEvents::New(ctx, checkout, r);
    ASSERT_TRUE(fe) << fe.error().message();
    events = std::move(*fe);
  }
  int signals() const { return events->signals(); }
  // A change that wakes with exactly one event: a new, empty feedback file.
  void marker() {
    std::string p = root + "/feedback/marker-" + std::to_string(++markers);
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // After act and a marker, exactly wanted + 1 signals more.
  void expectSignals(const std::function<void()>& act, int wanted) {
    int before = signals();
    act();
    marker();
    EXPECT_TRUE(eventually([&] { return signals() >= before + wanted + 1; }));
    EXPECT_EQ(signals(), before + wanted + 1);
  }
  void quiet(const std::function<void()>& act) { expectSignals(act, 0); }
  // act wakes at least once.
  void wakes(const std::function<void()>& act) {
    int before = signals();
    act();
    EXPECT_TRUE(eventually([&] { return signals() > before; }));
    // The act may wake more than once, later than its first wake. Events
    // arrive in order: a marker counted alone, twice in a row, means every
    // earlier event has been counted too, so a later check starts clean.
    for (int settled = 0, rounds = 0; settled < 2 && rounds < 50; ++rounds) {
      int s = signals();
      marker();
      EXPECT_TRUE(eventually([&] { return signals() >= s + 1; }));
      settled = signals() == s + 1 ? settled + 1 : 0;
    }
  }
};

}  // namespace fsevents_test

TEST(FilesystemEvents, WhatWakesTheLoopAndWhatNeverDoes) {
  using namespace fsevents_test;
  eventsWorld w;
  w.repo.write("src/a.c", "a\n");
  w.repo.write(".gitignore", "build/\n*.log\n!keep.log\n");
  w.repo.commitAll();
  std::string co = w.repo.root();
  w.start(co, wallNow());
  EXPECT_FALSE(w.events->gitDir().empty());
  EXPECT_EQ(w.signals(), 0);

  {
    SCOPED_TRACE("heartbeat and log");
    w.quiet([&] {
      testing::WriteFile(w.root + "/heartbeat.json", "1");
      testing::WriteFile(w.root + "/watch.log", "x");
    });
  }
  {
    SCOPED_TRACE("another repository's state and baseline request");
    w.quiet([&] {
      ASSERT_TRUE(watch::Write(watch::StatePath(w.root, "/other"), watch::State{}));
      testing::WriteFile(w.root + "/preuploads/x.json", "{}");
    });
  }
  {
    SCOPED_TRACE("feed, turns, revisions, upload cache");
    w.quiet([&] {
      ASSERT_TRUE(watch::Write(watch::FeedPath(w.root, co), watch::Feed{}));
      ASSERT_TRUE(watch::Write(watch::TurnPath(w.root, "s"), watch::Turn{}));
      testing::WriteFile(w.root + "/.publication-locks-x", "");
    });
  }
  {
    SCOPED_TRACE("a build directory ignored before it was made");
    w.quiet([&] {
      fs::create_directories(co + "/build/obj");
      testing::WriteFile(co + "/build/obj/a.o", "o");
    });
  }

  { SCOPED_TRACE("an ignored file"); w.quiet([&] { testing::WriteFile(co + "/x.log", "x"); }); }
  { SCOPED_TRACE("a file a negated pattern keeps"); w.wakes([&] { testing::WriteFile(co + "/keep.log", "k"); }); }
  { SCOPED_TRACE("a checkout file"); w.wakes([&] { w.repo.write("src/a.c", "b\n"); }); }
  { SCOPED_TRACE("a commit"); w.wakes([&] { w.repo.commitAll("two"); }); }
  {
    SCOPED_TRACE("the repository's baseline request");
    w.expectSignals([&] { ASSERT_TRUE(watch::Write(watch::RecordPath(w.root, "preuploads", co), watch::State{})); }, 1);
  }
  {
    SCOPED_TRACE("a directory moved in");
    w.wakes([&] {
      fs::create_directories(w.dir / "outside/newdir/sub");
      fs::rename(w.dir / "outside/newdir", co + "/newdir");
    });
  }
  { SCOPED_TRACE("an edit inside it"); w.wakes([&] { testing::WriteFile(co + "/newdir/sub/f.c", "x"); }); }
  { SCOPED_TRACE("moved within"); w.wakes([&] { fs::rename(co + "/newdir", co + "/moved"); }); }
  { SCOPED_TRACE("an edit inside the moved one"); w.wakes([&] { testing::WriteFile(co + "/moved/sub/g.c", "x"); }); }
}

TEST(FilesystemEvents, TheStateRuleWakesOnRequestsCompletionsHypothesesAndDrainedCalls) {
  using namespace fsevents_test;
  eventsWorld w;
  w.repo.write("a", "a");
  w.repo.commitAll();
  std::string co = w.repo.root();
  w.start(co, wallNow());
  watch::State s;
  struct step {
    std::string name;
    std::function<void()> change;
    int wakes;
  };
  std::vector<step> steps = {
      {"a request", [&] { s.RequestedAt = wallNow(); }, 1},
      {"only the prompt and diff", [&] {
         s.Prompt = "p";
         s.AgentDiff = "d";
       }, 0},
      {"a call starts", [&] {
         watch::Operation op;
         op.Started = wallNow();
         op.Attributable = true;
         s.Active = std::map<std::string, watch::Operation>{{"t1", op}};
       }, 0},
      {"a later completion", [&] { (*s.Active)["t1"].CompletedAt = wallNow().Add(std::chrono::seconds(1)); }, 1},
      {"the same completion again", [] {}, 0},
      {"hypotheses submitted", [&] { s.HypothesesSubmitted = true; }, 1},
      {"calls drained", [&] { s.Active->clear(); }, 1},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.name);
    w.expectSignals(
        [&] {
          st.change();
          ASSERT_TRUE(watch::Write(watch::StatePath(w.root, co), s));
        },
        st.wakes);
  }
}

TEST(FilesystemEvents, LinkedWorktreeWakesOnItsHeadNeverOnItsGitFile) {
  using namespace fsevents_test;
  eventsWorld w;
  w.repo.write("a", "a");
  w.repo.commitAll();
  std::string linked = w.dir / "linked";
  w.repo.git({"worktree", "add", "-q", linked});
  w.start(linked);
  EXPECT_NE(w.events->gitDir().find("/.git/worktrees/"), std::string::npos) << w.events->gitDir();
  std::string gitFile = testing::ReadFile(linked + "/.git");
  w.quiet([&] { testing::WriteFile(linked + "/.git", gitFile); });
  w.wakes([&] { testing::gitrepo::gitIn(linked, {"checkout", "-q", "-b", "topic"}); });
}

TEST(FilesystemEvents, FeedbackDirectoryComesBackWatchedBaselineRequestsDoNot) {
  using namespace fsevents_test;
  eventsWorld w;
  w.repo.write("a", "a");
  w.repo.commitAll();
  std::string co = w.repo.root();
  w.start(co);
  size_t watched = w.events->watches();
  fs::remove_all(w.root + "/feedback");
  fs::remove_all(w.root + "/preuploads");
  // Both removals handled first: else the count below could be met by one
  // removal alone, before the new feedback directory is watched.
  ASSERT_TRUE(eventually([&] { return w.events->watches() == watched - 2; })) << w.events->watches();
  fs::create_directories(w.root + "/preuploads");
  fs::create_directories(w.root + "/feedback");
  // The new feedback directory is watched as soon as its creation is
  // handled; the new preuploads directory never is.
  ASSERT_TRUE(eventually([&] { return w.events->watches() == watched - 1; })) << w.events->watches();
  // The marker in the new feedback directory wakes (its watch is back),
  // the repository's request in the new preuploads directory does not.
  w.quiet([&] { testing::WriteFile(watch::RecordPath(w.root, "preuploads", co), "{}"); });
}

TEST(FilesystemEvents, LinksAreNeverWalkedAndIgnoredDirectoriesCostOneGit) {
  using namespace fsevents_test;
  eventsWorld w;
  for (int i = 0; i < 30; ++i) w.repo.write("d" + std::to_string(i) + "/x/f", "f");
  w.repo.write(".gitignore", "build/\nkeep/\n!keep/\n");
  w.repo.write("build/a/b/o", "o");
  w.repo.write("keep/k", "k");
  w.repo.commitAll();
  std::string co = w.repo.root();
  ASSERT_EQ(::symlink("/", (co + "/root-link").c_str()), 0);
  ASSERT_EQ(::symlink(".", (co + "/loop").c_str()), 0);
  w.start(co);
  // The checkout, keep/, 30 × 2 directories, the Git directory and five
  // state directories: never build/ or below, never through a link.
  EXPECT_EQ(w.events->watches(), 1u + 1u + 60u + 1u + 5u);
  EXPECT_EQ(w.events->checker().started(), 1);
  EXPECT_TRUE(w.events->ignored(w.ctx, co + "/build/a"));
  EXPECT_TRUE(w.events->ignored(w.ctx, co + "/.git"));
  EXPECT_FALSE(w.events->ignored(w.ctx, co + "/d1/x"));
  EXPECT_FALSE(w.events->ignored(w.ctx, co + "/keep"));
  EXPECT_EQ(w.events->checker().started(), 1);

  // A directory made first and ignored afterwards: changes below it stop
  // waking once the ignore file says so.
  w.wakes([&] { fs::create_directories(co + "/out/gen"); });
  w.wakes([&] { w.repo.write(".gitignore", "build/\nout/\n"); });
  w.quiet([&] { testing::WriteFile(co + "/out/gen/file", "x"); });
}

TEST(FilesystemEvents, APlainDirectoryHasNoGitDirectoryAndOnlyDotGitIsIgnored) {
  using namespace fsevents_test;
  eventsWorld w;
  std::string plain = w.dir / "plain";
  fs::create_directories(plain + "/sub");
  w.start(plain);
  EXPECT_TRUE(w.events->gitDir().empty());
  EXPECT_FALSE(w.events->ignored(w.ctx, plain + "/sub"));
  EXPECT_FALSE(w.events->ignored(w.ctx, plain + "/node_modules"));
  EXPECT_TRUE(w.events->ignored(w.ctx, plain + "/.git"));
  // A checker that cannot work is not started again for every question.
  EXPECT_LE(w.events->checker().started(), 1);
  w.wakes([&] { testing::WriteFile(plain + "/sub/f", "x"); });
}

TEST(WaitForChanges, TimerContextAndTheSettleRule) {
  using namespace fsevents_test;
  eventsWorld w;
  w.repo.write("a", "a");
  w.repo.commitAll();
  w.start(w.repo.root());
  settleTimings quick{std::chrono::milliseconds(30), std::chrono::milliseconds(120)};
  settleTimings slowSettle{std::chrono::hours(1), std::chrono::hours(2)};
  // Without notifications only the timer and the context end it.
  EXPECT_TRUE(waitForChanges(nullptr, w.ctx, std::chrono::hours(1), std::chrono::milliseconds(5), quick));
  EXPECT_TRUE(waitForChanges(w.events.get(), w.ctx, std::chrono::hours(1), std::chrono::milliseconds(5), quick));

  // Cancelled while waiting for the first change: false at once, long
  // before the timer (which bounds the wait should the cancel go unheard).
  {
    auto [waiting, cancelWaiting] = base::Context::WithCancel(w.ctx);
    std::thread canceller([cancel = cancelWaiting] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel();
    });
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForChanges(w.events.get(), waiting, std::chrono::hours(1), std::chrono::seconds(5), slowSettle));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    canceller.join();
  }

  // Changes that never stop: the cap ends the wait all the same.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      w.events->signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(waitForChanges(w.events.get(), w.ctx, std::chrono::hours(1), std::chrono::hours(1), quick));
  stop = true;
  churn.join();

  // Cancelled while settling: false.
  auto [c, cancel] = base::Context::WithCancel(w.ctx);
  w.events->signal();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  EXPECT_FALSE(waitForChanges(w.events.get(), c, std::chrono::hours(1), std::chrono::hours(1), slowSettle));
  canceller.join();
  auto [done, cancelDone] = base::Context::WithCancel(w.ctx);
  cancelDone();
  EXPECT_FALSE(waitForChanges(nullptr, done, std::chrono::hours(1), std::chrono::hours(1), quick));
}

}  // namespace
}  // namespace velmor::reviewloop
