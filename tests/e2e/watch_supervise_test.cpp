// The profile supervisor as detached processes of the built program,
// started and replaced by ensureWatchSupervisorBinary and ended by its
// markers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "support/tempdir.h"
#include "watch/runtime_supervisor.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor {
namespace watch_supervise_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts real supervisor processes for a scratch profile and watches them through runningWatch.
// The tests end them with files: a pause marker in the supervisor's own directory or in the
// profile's, or the removal of the consent. The processes outlive the call that starts them, so
// TearDown stops whatever a test leaves running.
constexpr const char* kAPI = "http://127.0.0.1:9/api";

class WatchSupervise : public ::testing::Test {
 protected:
  void SetUp() override {
    auto where = watch::consentPaths(env, kAPI, "default");
    ASSERT_TRUE(where);
    consent = where->dir;
    fs::create_directories(consent);
    testing::WriteFile(where->file, "{}");
    dir = consent + "/supervisor";
  }
  void TearDown() override {
    // Without the directory no supervisor has left files here, and there is nothing to stop. The
    // wait of up to 50 times 100 ms, 5 s, lets the process finish before tmp is destroyed.
    if (fs::exists(dir)) testing::WriteFile(dir + "/paused.json", "\"2026-01-01T00:00:00Z\"");
    for (int i = 0; i < 50 && Running().running; ++i) std::this_thread::sleep_for(100ms);
  }
  // The version is passed separately from the executable, so a test can pose as a newer program
  // while starting the same binary.
  base::Status Ensure(const std::string& version = build::kVersion) {
    return watch::ensureWatchSupervisorBinary(base::Context::Background(), env, consent, kAPI, "default", VELMOR_BIN,
                                              version);
  }
  watch::watchLiveness Running() { return watch::runningWatch(dir); }
  // Whether the supervisor's files are gone and its lock free within 5 s.
  bool Ended() {
    for (int i = 0; i < 50; ++i) {
      watch::watchLiveness live = Running();
      // An error from the liveness check does not count as an end, since a failed look proves
      // nothing about the lock.
      if (!live.running && live.err.empty() && !fs::exists(dir + "/process.json") && !fs::exists(dir + "/heartbeat.json")) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  testing::TempDir tmp;
  // Needs tmp, which is declared before it and therefore initialised first.
  base::Environment env = base::Environment().With("VELMOR_CONFIG_DIR", tmp / "cfg").With("HOME", tmp.path()).With("PATH", "/usr/bin:/bin");
  std::string consent, dir;
};

TEST_F(WatchSupervise, TwoStartsAtOnceStartOneAndANewerProgramReplacesIt) {
  base::Status first, second;
  std::thread a([&] { first = Ensure(); });
  std::thread b([&] { second = Ensure(); });
  // The statuses are written by the two threads and may be read only after both joins.
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  watch::watchLiveness live = Running();
  ASSERT_TRUE(live.running);
  const int64_t pid = live.process.pid;
  EXPECT_EQ(live.process.session, build::kVersion);
  ASSERT_TRUE(Ensure());
  EXPECT_EQ(Running().process.pid, pid);

  ASSERT_TRUE(Ensure("2099.1.1.1"));
  live = Running();
  ASSERT_TRUE(live.running);
  EXPECT_NE(live.process.pid, pid);
  // A stop marker left over from the replacement would end the new supervisor as well.
  EXPECT_FALSE(fs::exists(dir + "/paused.json"));
  // Signal 0 delivers nothing and only asks whether the process exists. The old one may still be
  // exiting when its successor already runs, hence the wait.
  for (int i = 0; i < 50 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the old supervisor still runs";
}

TEST_F(WatchSupervise, MarkersEndItWithItsCleanUp) {
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"stop request", [&] { testing::WriteFile(dir + "/paused.json", "\"2026-01-01T00:00:00Z\""); }},
      {"paused profile", [&] { testing::WriteFile(consent + "/paused.json", "\"2026-01-01T00:00:00Z\""); }},
      {"consent removed", [&] { fs::remove(consent + "/config.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the second and third cases did. The supervisor's own marker from the first case
    // stays, so the next Ensure has to start one in spite of it.
    fs::remove(consent + "/paused.json");
    testing::WriteFile(consent + "/config.json", "{}");
    auto started = Ensure();
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(Running().running);
    c.end();
    EXPECT_TRUE(Ended());
  }
  // A paused profile gets no supervisor.
  fs::remove(dir + "/paused.json");
  testing::WriteFile(consent + "/config.json", "{}");
  testing::WriteFile(consent + "/paused.json", "\"2026-01-01T00:00:00Z\"");
  // Declining to start for a paused profile is a success, not an error.
  ASSERT_TRUE(Ensure());
  EXPECT_FALSE(Running().running);
}

}  // namespace watch_supervise_test
}  // namespace velmor
