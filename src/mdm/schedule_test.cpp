/*
 * Tests the updater's schedule without real waiting or downloads, and then its systemd unit. Loop
 * hands RunScheduled scripted outcomes through the Schedule callbacks and records each wait and
 * log text, while the runtime is a real file in a temporary directory that a test can replace. The
 * unit is checked twice: by systemd-analyze, and by a small parser that compares the restart
 * settings with each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "mdm/system.h"
#include "mdm/updater.h"
#include "support/registry.h"
#include "support/tempdir.h"

namespace velmor::mdm {
namespace schedule_test {
namespace {

using std::chrono::seconds;

// The outcomes must be filled in before Run. The stat result in running is taken at construction
// and stands for the executable the process started from; next counts the updates begun.
struct Loop {
  testing::TempDir tmp;
  std::string runtime = tmp / "velmor";
  struct stat running {};
  std::vector<base::Result<std::string>> outcomes;
  std::size_t next = 0;
  std::vector<seconds> waits;
  std::vector<std::string> logged;
  // Runs before the outcome of the given update is returned.
  std::function<void(std::size_t)> during;

  Loop() {
    testing::WriteFile(runtime, "#!/bin/sh\n", 0755);
    EXPECT_EQ(::stat(runtime.c_str(), &running), 0);
  }

  // Success means RunScheduled ended by itself, having seen a replaced runtime. Otherwise the
  // script runs out, the wait fails and an error comes back, which is why several tests expect
  // failure.
  base::Status Run(const base::Context& ctx = base::Context::Background()) {
    Schedule s;
    s.update = [this](const base::Context&) -> base::Result<std::string> {
      // Advanced before the hook runs, so the wait that follows the last outcome already sees the
      // script as used up.
      std::size_t i = next++;
      if (during) during(i);
      if (i >= outcomes.size()) return base::Fail(base::Error::New("context canceled"));
      return outcomes[i];
    };
    s.log = [this](const base::Context&, const std::string& text) { logged.push_back(text); };
    s.wait = [this](const base::Context&, std::chrono::nanoseconds d) -> base::Status {
      // Recorded before the wait can fail, so eleven outcomes leave eleven waits.
      waits.push_back(std::chrono::duration_cast<seconds>(d));
      if (next >= outcomes.size()) return base::Fail("context canceled");
      return base::Ok();
    };
    s.jitter = [] { return seconds(1234); };
    return RunScheduled(ctx, runtime, running, s);
  }

  // Replaces the runtime by a new file, as a finished update does.
  void Replace(int mode = 0755) {
    // Renaming a second file over the first gives the path another inode, which rewriting it in
    // place would not.
    std::string staged = tmp / "staged";
    testing::WriteFile(staged, "#!/bin/sh\n# new\n", mode);
    ASSERT_EQ(::rename(staged.c_str(), runtime.c_str()), 0);
  }
};

// Retry marks the error as transient; the plain error of the next helper is not marked and gets
// the long wait.
base::Result<std::string> transient() { return base::Fail(Retry("download returned HTTP 503")); }
base::Result<std::string> final() { return base::Fail("invalid managed package pointer"); }

TEST(MDMScheduleTest, TransientFailuresBackOffToHalfAnHourAndAnyOtherOutcomeWaitsSixHoursPlusJitter) {
  Loop loop;
  // Seven failures in a row double the wait from 60 to 960 seconds; the next doubling, 1920, is
  // cut to 1800 and stays there.
  for (int i = 0; i < 7; ++i) loop.outcomes.push_back(transient());
  loop.outcomes.push_back(std::string("Managed Velmor is already current at 2026.11.20.1."));
  // The wait starts again at 60 seconds after a success, and likewise after the final error below.
  loop.outcomes.push_back(transient());
  loop.outcomes.push_back(final());
  loop.outcomes.push_back(transient());
  auto st = loop.Run();
  EXPECT_FALSE(st);
  const seconds six_h = std::chrono::hours(6) + seconds(1234);
  std::vector<seconds> want = {seconds(60),  seconds(120), seconds(240),  seconds(480), seconds(960), seconds(1800),
                               seconds(1800), six_h,       seconds(60),   six_h,       seconds(60)};
  EXPECT_EQ(loop.waits, want);
  ASSERT_EQ(loop.logged.size(), 11u);
  EXPECT_EQ(loop.logged[0], "download returned HTTP 503");
  EXPECT_EQ(loop.logged[7], "Managed Velmor is already current at 2026.11.20.1.");
}

TEST(MDMScheduleTest, RandomJitterStaysWithinTheHour) {
  // The values are random, so many draws are taken; both ends of the range are allowed.
  for (int i = 0; i < 200; ++i) {
    seconds j = RandomJitter();
    EXPECT_GE(j.count(), 0);
    EXPECT_LE(j.count(), 3600);
  }
}

TEST(MDMScheduleTest, EndsOnceTheRuntimeIsAnotherExecutableFile) {
  {
    Loop loop;  // replaced by its own update: no wait follows
    loop.outcomes = {transient(), std::string("Installed managed Velmor 2026.11.21 from the stable channel.")};
    // The replacement happens inside the second update, so only the wait after the first one is
    // recorded.
    loop.during = [&](std::size_t i) {
      if (i == 1) loop.Replace();
    };
    EXPECT_TRUE(loop.Run());
    EXPECT_EQ(loop.waits, std::vector<seconds>{seconds(60)});
  }
  {
    Loop loop;  // already replaced before the first update
    loop.Replace();
    EXPECT_TRUE(loop.Run());
    // No update may begin: the runtime is compared before the first one.
    EXPECT_EQ(loop.next, 0u);
  }
  {
    // A runtime without execute permission is not one the service could
    // start: ending here would only restart the bootstrap for ever.
    Loop loop;
    // The file is another one but not executable, so the loop goes on to run its single scripted
    // update.
    loop.Replace(0644);
    loop.outcomes = {final()};
    EXPECT_FALSE(loop.Run());
    EXPECT_EQ(loop.next, 1u);
  }
}

TEST(MDMServiceUnitTest, SystemdAcceptsTheUpdaterUnit) {
  VELMOR_NEED_PROGRAM("systemd-analyze");
  // Other exit codes are let through so that the assertion below can show what the program
  // printed.
  base::Command cmd{.argv = {"systemd-analyze", "verify", VELMOR_MDM_SYSTEMD_UNIT},
                    .env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "SYSTEMD_LOG_COLOR=0"},
                    .allow_exit_codes = true};
  auto res = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 0) << res->stderr_data;
  // Only messages that name this unit count against it here.
  EXPECT_EQ(res->stderr_data.find("velmor-mdm-update.service"), std::string::npos) << res->stderr_data;
}

// An updater that fails before its loop (an unsafe path, a wrong
// executable) fails again at once: the restarts must meet a start limit
// within its interval, or they go on every RestartSec for ever.
TEST(MDMServiceUnitTest, RestartsOfAFailingUpdaterMeetTheStartLimit) {
  std::string text = testing::ReadFile(VELMOR_MDM_SYSTEMD_UNIT);
  std::map<std::string, std::string> keys;  // "Section.Key" -> value
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) keys[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Gives -1 for a missing key or a value with a unit: "5min" stops after one of four characters.
  // The assertions on values above zero then fail.
  auto seconds = [&](const std::string& key) -> long {
    auto it = keys.find(key);
    if (it == keys.end()) return -1;
    std::size_t used = 0;
    long n = std::stol(it->second, &used);
    return used == it->second.size() ? n : -1;
  };
  // With this value systemd also restarts after a clean exit, as when the loop ends because its
  // runtime was replaced.
  EXPECT_EQ(keys["Service.Restart"], "always");
  const long restart = seconds("Service.RestartSec");
  const long interval = seconds("Unit.StartLimitIntervalSec");
  const long burst = seconds("Unit.StartLimitBurst");
  ASSERT_GT(restart, 0);
  ASSERT_GT(interval, 0) << "StartLimitIntervalSec belongs in [Unit], in plain seconds";
  ASSERT_GT(burst, 0) << "StartLimitBurst belongs in [Unit]";
  // burst starts RestartSec apart fall within one interval.
  EXPECT_LT(burst * restart, interval);
}

}  // namespace
}  // namespace schedule_test
}  // namespace velmor::mdm
