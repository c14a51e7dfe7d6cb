/*
 * Exercises starting, ensuring and refreshing a watcher against real detached processes. The
 * fixture makes the test binary the executable to launch and marks the environment with
 * VELMOR_TEST_CHILD, so that a started child acts as a managed watcher. Each test works in the
 * fixture's own state directory and judges the outcome by process.json, paused.json, watch.log and
 * the liveness probe. The refusal cases use HeldWatcher with a prepared record in place of a
 * started child, and FastLimits is in scope where a timeout is expected.
 */
#include "cmd/watch/background_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "cmd/watch/watcher_fixture.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "support/child_body.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd {
namespace background_watch_test {

using testing::TempDir;
using namespace std::chrono_literals;

using watcher_fixture::FastLimits;
using watcher_fixture::HeldWatcher;
using watcher_fixture::Now;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class BackgroundWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // startManagedWatch takes its executable from runtimeversion, so this makes the children run
    // the test binary. The setting lives outside the fixture object, which is why TearDown clears
    // it.
    runtimeversion::setInvokedAs(testing::TestExecutable());
    // Kept because the change of directory below affects the whole process and TearDown has to
    // undo it.
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    // The caller's configuration root is relative, and named twice.
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    // Settings of the person running the tests are stripped first. The child marker is added after
    // the filter, which would drop it too, as it also begins with VELMOR_.
    env_ = base::Environment::FromEntries(base::EnvSet(base::EnvWithoutPrefix(base::CurrentEnvironment(), "VELMOR_"),
                                                       "VELMOR_TEST_CHILD", "managed-watcher"));
    // The later entry is expected to win: cfg, taken from tmp_, becomes tmp_/cfg, the root that
    // the first test looks for in the child.
    env_ = base::Environment::FromEntries([&] {
      auto e = env_.Entries();
      e.push_back("VELMOR_CONFIG_DIR=/nonexistent/elsewhere");
      e.push_back("VELMOR_CONFIG_DIR=cfg");
      return e;
    }());
    // Uses the same service and profile that Start passes on, so the fixture and the child agree
    // on the state directory.
    auto where = watch::watchPaths(env_, kAPI, "work");
    ASSERT_TRUE(where) << where.error().message();
    state_ = where->state;
    ASSERT_TRUE(base::MkdirAll(tmp_ / "project/sub"));
  }
  void TearDown() override {
    // Whatever a test left running is asked to go.
    if (auto live = watch::runningWatch(state_); live.running) (void)watch::stopWatcher(base::Context::Background(), state_);
    runtimeversion::setInvokedAs("");
    // Going back happens before tmp_ is destroyed, so the process does not stay in the temporary
    // directory.
    ASSERT_EQ(::chdir(cwd_), 0);
  }

  base::Status Start(const std::string& dir, std::vector<std::string> dirs) {
    return startManagedWatch(base::Context::Background(), env_,
                             {.state = state_, .workingDirectory = dir, .api = kAPI, .profile = "work",
                              .directories = std::move(dirs)});
  }
  // Uses EXPECT because a fatal assertion needs a function returning void; a failed read marks the
  // test and p is returned all the same.
  watch::watchProcess Record() {
    watch::watchProcess p;
    EXPECT_TRUE(watch::Read(state_ + "/process.json", p));
    return p;
  }

  // Points at the loopback interface, so requests made to it stay on this machine.
  static constexpr const char* kAPI = "http://127.0.0.1:9/api";
  TempDir tmp_;
  char cwd_[PATH_MAX];
  base::Environment env_;
  std::string state_;
};

TEST_F(BackgroundWatch, StartsDetachedWithTheAbsoluteConfigurationRoot) {
  ASSERT_TRUE(base::MkdirAll(state_));
  // Leftover content that has to be gone at the end, when the log is expected to be empty.
  testing::WriteFile(state_ + "/watch.log", "the previous watcher's output\n");
  // Another checkout's configuration root must not reach the child.
  ASSERT_TRUE(Start(tmp_ / "project", {"sub", tmp_ / "project"}));
  watch::watchProcess p = Record();
  // The token is read back from the record of the running watcher, which shows that the command
  // line argument arrived.
  EXPECT_EQ(p.managed_session.size(), 26u);
  // The relative entry stays "sub" in the record: directories are passed on as given, not made
  // absolute.
  EXPECT_EQ(p.directories, (std::vector<std::string>{"sub", tmp_ / "project"}));
  EXPECT_EQ(p.working_directory, tmp_ / "project");
  // A session ID equal to the process ID means that the child leads a session of its own, apart
  // from the one the test runs in.
  EXPECT_EQ(::getsid(static_cast<pid_t>(p.pid)), p.pid);
  std::vector<std::string> roots;
  // Collects every matching entry instead of stopping at the first, so a leftover duplicate would
  // make the comparison below fail.
  for (const std::string& e : testing::ProcList("/proc/" + std::to_string(p.pid) + "/environ")) {
    if (e.starts_with("VELMOR_CONFIG_DIR=")) roots.push_back(e);
  }
  EXPECT_EQ(roots, (std::vector<std::string>{"VELMOR_CONFIG_DIR=" + (tmp_ / "cfg")}));
  EXPECT_EQ(testing::ReadFile(state_ + "/watch.log"), "");
}

TEST_F(BackgroundWatch, SecondStartTimesOutNamingTheLog) {
  // This watcher keeps running, so the record stays live under the first token. The second start
  // therefore never sees its own token and times out, although a watcher is reported as running.
  ASSERT_TRUE(Start(tmp_ / "project", {}));
  // Declared after the first start, so that only the start that must time out runs under these
  // limits.
  FastLimits fast;
  auto second = Start(tmp_ / "project", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "background watcher did not become ready: timed out waiting for watcher; inspect " + state_ + "/watch.log");
  std::string log;
  // The second child writes its message in its own time, possibly after the parent has given up.
  // The loop allows 500 rounds of 10 ms, about 5 s, and ends at the first non-empty read.
  for (int i = 0; i < 500 && log.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    log = testing::ReadFile(state_ + "/watch.log");
  }
  EXPECT_EQ(log, "a watcher for this profile is already running\n");
}

TEST_F(BackgroundWatch, RefreshRestartsWhatTheOldWatcherWatchedFromWhereItRan) {
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(Start(tmp_ / "project", {"sub"}));
  const watch::watchProcess first = Record();

  // A replacement that fails leaves watching unpaused with nothing running.
  auto failed = refreshManagedWatch(ctx, state_, [](const watch::watchProcess&) { return base::Fail("no executable"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "old watcher stopped, but its replacement did not start: no executable");
  EXPECT_FALSE(watch::paused(state_));
  EXPECT_FALSE(watch::runningWatch(state_).running);

  // The failed refresh has already stopped the first watcher, so the successful one needs another
  // to replace.
  ASSERT_TRUE(Start(tmp_ / "project", {"sub"}));
  const watch::watchProcess second = Record();
  watch::watchProcess handed;
  // The record is saved outside the callback so that its process ID can be compared with that of
  // the second watcher.
  auto refreshed = refreshManagedWatch(ctx, state_, [&](const watch::watchProcess& old) {
    handed = old;
    return Start(old.working_directory, old.directories);
  });
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(handed.pid, second.pid);
  const watch::watchProcess third = Record();
  // A new process ID and token show that the process was replaced, while the directories and the
  // working directory must carry over unchanged.
  EXPECT_NE(third.pid, second.pid);
  EXPECT_NE(third.managed_session, second.managed_session);
  EXPECT_NE(second.managed_session, first.managed_session);
  EXPECT_EQ(third.directories, std::vector<std::string>{"sub"});
  EXPECT_EQ(third.working_directory, tmp_ / "project");
  EXPECT_FALSE(watch::paused(state_));
  EXPECT_TRUE(watch::runningWatch(state_).running);
}

TEST_F(BackgroundWatch, RuntimeWatchRegistersTheCheckoutAndStartsOnlyWhatIsMissing) {
  const base::Context ctx = base::Context::Background();
  testing::gitrepo::Repo repo;
  // Symbolic links in the temporary path are resolved, so that the exact comparisons with the
  // recorded paths below do not fail over spelling.
  const std::string root = std::filesystem::canonical(repo.root()).string();
  const base::Time now = base::Time::Unix(1'800'000'000);
  // A failed read marks the test and gives an empty list, so the calling code can go on.
  auto registered = [&] {
    auto repos = watch::Repositories(ctx, env_, state_, watch::Config{});
    EXPECT_TRUE(repos);
    return repos.value_or(std::vector<watch::Repository>{});
  };

  // Paused: nothing registered, nothing started.
  ASSERT_TRUE(base::MkdirAll(state_));
  // The body is no timestamp, yet the watcher has to count as paused.
  testing::WriteFile(state_ + "/paused.json", "\"x\"");
  ASSERT_TRUE(ensureRuntimeWatch(ctx, env_, state_, root, kAPI, "work", now));
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(Exists(state_ + "/process.json"));
  ::unlink((state_ + "/paused.json").c_str());

  ASSERT_TRUE(ensureRuntimeWatch(ctx, env_, state_, root, kAPI, "work", now));
  const watch::watchProcess first = Record();
  EXPECT_EQ(first.working_directory, root);
  EXPECT_TRUE(first.directories.empty());
  auto repos = registered();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].Path, root);
  EXPECT_EQ(repos[0].Source, watch::kSourceAgent);
  EXPECT_EQ(repos[0].LastAgentActivity, now);
  // Running already: the one that runs stays.
  ASSERT_TRUE(ensureRuntimeWatch(ctx, env_, state_, root, kAPI, "work", now));
  // An unchanged process ID shows that the second call returned early for a running watcher.
  // Registration had run before that, so repeating it must be accepted.
  EXPECT_EQ(Record().pid, first.pid);
}

TEST_F(BackgroundWatch, RefreshRefusals) {
  const base::Context ctx = base::Context::Background();
  // Counts the callback's calls, to show that no refusal gets as far as a restart.
  int restarts = 0;
  const restartWatch restart = [&](const watch::watchProcess&) {
    restarts++;
    return base::Ok();
  };

  // Nothing runs: nothing to refresh and nothing touched.
  auto none = refreshManagedWatch(ctx, state_, restart);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(Exists(state_ + "/paused.json"));

  // pausedBefore and pausedAfter frame each refusal. Only "does not stop" goes from unpaused to
  // paused, because its wait fails after the pause file has been written; the others are refused
  // before that step.
  struct Case {
    std::string name;
    watch::watchProcess record;
    bool pausedBefore;
    std::string want;
    bool pausedAfter;
  };
  const std::string gone = tmp_ / "gone";
  const std::vector<Case> cases = {
      {"paused", {.managed_session = "T", .working_directory = tmp_ / "project"}, true,
       "watching is paused; an update does not resume it", true},
      {"started by hand", {.working_directory = tmp_ / "project"}, false,
       "a foreground watcher is running; stop it before refreshing", false},
      {"working directory removed", {.managed_session = "T", .working_directory = gone}, false,
       "original watcher working directory is unavailable: stat " + gone + ": no such file or directory", false},
      {"does not stop", {.managed_session = "T", .working_directory = tmp_ / "project"}, false,
       "watcher refresh could not stop the old process; watching remains paused: timed out waiting for watcher", true},
  };
  FastLimits fast;
  for (const Case& c : cases) {
    // Scoped to one iteration, so the held watcher of one case is destroyed before the next is
    // made.
    HeldWatcher held = HeldWatcher::Make(state_, c.record);
    if (c.pausedBefore) {
      ASSERT_TRUE(watch::Write(state_ + "/paused.json", Now()));
    }
    auto r = refreshManagedWatch(ctx, state_, restart);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(Exists(state_ + "/paused.json"), c.pausedAfter) << c.name;
    ::unlink((state_ + "/paused.json").c_str());
  }
  EXPECT_EQ(restarts, 0);
}

TEST(RefreshWorkingDirectory, OnlyAnExistingAbsoluteDirectory) {
  TempDir tmp;
  testing::WriteFile(tmp / "file", "");
  const std::string unavailable = "original watcher working directory is unavailable; stop and restart it explicitly";
  // Each pair is a directory and the expected message; an empty message marks the case that must
  // succeed and return its path unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", unavailable},
      {"relative/dir", unavailable},
      {tmp / "missing", "original watcher working directory is unavailable: stat " + (tmp / "missing") +
                            ": no such file or directory"},
      {tmp / "file", "original watcher working directory is not a directory: " + (tmp / "file")},
      {tmp.path(), ""},
  };
  for (const auto& [dir, want] : cases) {
    auto r = refreshWorkingDirectory({.working_directory = dir});
    if (want.empty()) {
      // A failure turns into an empty string here, which differs from the temporary path and so
      // shows up as a mismatch.
      EXPECT_EQ(r.value_or(""), dir);
    } else {
      ASSERT_FALSE(r) << dir;
      EXPECT_EQ(r.error().message(), want) << dir;
    }
  }
}

}  // namespace background_watch_test
}  // namespace velmor::cmd
