#include "cmd/mdm/mdm.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mdm/system.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace mdm_test {
namespace {

// A clock whose timers fire at once; each wait is recorded and may act
// before it returns.
class StepClock : public application::Clock {
 public:
  // Whole seconds: the cast in NewTimer drops any fraction.
  std::vector<std::chrono::seconds> waits;
  std::function<void()> on_wait;

  class Fired : public application::Timer {
   public:
    base::Result<application::TimePoint> Wait(const base::Context& ctx) override {
      // A cancelled context still ends the wait with its error, although the timer itself never
      // blocks.
      if (ctx.Done()) return base::Fail(ctx.Err());
      return application::TimePoint{};
    }
    bool Stop() override { return false; }
  };

  std::shared_ptr<application::Timer> NewTimer(std::chrono::nanoseconds d) override {
    // Recorded before on_wait is called, so the callback's view of `waits` includes the current
    // wait: during the third one the size is 3.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (on_wait) on_wait();
    return std::make_shared<Fired>();
  }
  application::TimePoint Now() override { return {}; }
};

// A device whose system checks all pass: the command's own rules are
// what these tests look at, the system paths are the updater's tests'.
struct FakeDevice {
  testing::TempDir tmp;
  mdmUpdateDeps deps;
  std::vector<std::vector<std::string>> ran;

  FakeDevice() {
    deps.euid = [] { return uid_t{0}; };
    deps.layer.runtime_dir = tmp / "Library/VelmorMDM";
    deps.layer.system_root = tmp / "root";
    std::filesystem::create_directories(deps.layer.runtime_dir);
    std::filesystem::create_directories(deps.layer.PreferencesDir());
    // Makes beta the device's own channel, which is what a run without --channel is expected to
    // read.
    testing::WriteFile(deps.layer.PreferencesPath(), R"({"UpdateChannel":"beta"})", 0644);
    testing::WriteFile(deps.layer.RuntimePath("bootstrap-velmor"), "#!/bin/sh\n", 0755);
    // The device claims to run from "bootstrap-velmor". No "velmor" file is created here, so a
    // test can make one appear as a different file from the running one.
    std::string exe = deps.layer.RuntimePath("bootstrap-velmor");
    deps.executable = [exe]() -> base::Result<std::string> { return exe; };
    deps.executableInfo = [exe]() -> base::Result<struct stat> {
      struct stat st {};
      if (::stat(exe.c_str(), &st) != 0) return base::Fail("stat");
      return st;
    };
    deps.check_path = [](const std::string&, bool) { return base::Ok(); };
    // Captures `this` to fill `ran`, so a FakeDevice must stay where it was built for as long as
    // its deps are in use.
    deps.run = [this](const base::Context&, const std::string& tool,
                      const std::vector<std::string>& args) -> base::Result<std::string> {
      std::vector<std::string> argv{tool};
      argv.insert(argv.end(), args.begin(), args.end());
      ran.push_back(argv);
      // The same answer for every tool, the logger included.
      return std::string(R"({"version":"2026.11.20.1"})");
    };
    // No random part, which lets the scheduled test compare waits exactly.
    deps.jitter = [] { return std::chrono::seconds(0); };
  }

  base::Status Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    auto cmd = newMDMCommandWith(base::Environment(), deps);
    std::ostringstream o, e;
    cmd->SetOut(&o);
    cmd->SetErr(&e);
    auto st = cmd->ExecuteContext(base::Context::Background(), args);
    if (out) *out = o.str();
    return st;
  }
};

// Each case breaks one rule on an otherwise valid device and expects the exact message. The empty
// `ran` shows that the refusal came before any system command.
TEST(MDMUpdateCommandTest, RefusesBeforeAnyUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Null leaves the device as built, for cases where the arguments alone are wrong.
    std::function<void(FakeDevice&)> arrange;
    std::string want;
  };
  const std::string channel = "use --channel stable or --channel beta for a manual update";
  const std::vector<Case> cases = {
      {"unknown channel", {"update", "--channel", "nightly"}, nullptr, channel},
      {"channel with scheduled", {"update", "--channel", "beta", "--scheduled"}, nullptr, channel},
      {"not root", {"update"}, [](FakeDevice& d) { d.deps.euid = [] { return uid_t{1000}; }; },
       "managed Velmor updates require macOS root privileges"},
      {"started elsewhere", {"update"},
       [](FakeDevice& d) { d.deps.executable = []() -> base::Result<std::string> { return std::string("/usr/bin/velmor"); }; },
       "run the updater installed by the Velmor MDM bootstrap"},
      {"unsafe runtime directory", {"update"},
       [](FakeDevice& d) {
         // Refuses only the runtime directory itself. Its parent is checked earlier and passes, so
         // the message must name the directory and not the parent.
         d.deps.check_path = [dir = d.deps.layer.runtime_dir](const std::string& p, bool) -> base::Status {
           if (p == dir) return base::Failf("unsafe managed Velmor path: {}", p);
           return base::Ok();
         };
       },
       "unsafe managed Velmor path: <runtime>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice d;
    if (c.arrange) c.arrange(d);
    auto st = d.Run(c.args);
    ASSERT_FALSE(st);
    std::string want = c.want;
    // The temporary path is known only once the device exists, so the table holds a nine-character
    // placeholder that is replaced here.
    if (auto at = want.find("<runtime>"); at != std::string::npos) want.replace(at, 9, d.deps.layer.runtime_dir);
    EXPECT_EQ(st.error().message(), want);
    EXPECT_TRUE(d.ran.empty());
  }
}

// No reply is scripted for the channel, and the run must still succeed: a channel without a
// package is an outcome with a message, not an error.
TEST(MDMUpdateCommandTest, OneTimeUpdatePrintsItsMessage) {
  FakeDevice d;
  auto srv = standin::StandIn::Start().value();
  d.deps.base_url = standin::DownloadsURL(*srv);
  std::string out;
  auto st = d.Run({"update"}, &out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "The beta channel has no managed Velmor package. The current runtime was kept.\n");
}

// Three failing downloads, 503, 502 and 500, give waits of 60, 120 and 240 seconds and one log
// entry each. Nothing reaches the output, and the loop ends with success, not with the last
// download's error.
TEST(MDMUpdateCommandTest, ScheduledRunLogsEachOutcomeBacksOffAndEndsWhenTheRuntimeIsReplaced) {
  FakeDevice d;
  auto srv = standin::StandIn::Start().value();
  d.deps.base_url = standin::DownloadsURL(*srv);
  srv->ScriptOrigin("GET", "/cli/beta.json",
                    {standin::Reply::Status(503), standin::Reply::Status(502), standin::Reply::Status(500)});
  auto clock = std::make_shared<StepClock>();
  clock->on_wait = [&] {
    // Runs inside the third wait, after the third failure was logged, so the loop finds the new
    // runtime before it can try a fourth download.
    if (clock->waits.size() == 3)
      testing::WriteFile(d.deps.layer.RuntimePath("velmor"), "#!/bin/sh\n# another installation\n", 0755);
  };
  // FakeDevice sets no clock, and the scheduled path dereferences it at each wait.
  d.deps.clock = clock;
  std::string out;
  auto st = d.Run({"update", "--scheduled"}, &out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "");
  using std::chrono::seconds;
  EXPECT_EQ(clock->waits, (std::vector<seconds>{seconds(60), seconds(120), seconds(240)}));
  std::vector<std::vector<std::string>> logged;
  // `ran` holds every recorded command, so the logger's calls are picked out by tool path.
  for (const auto& argv : d.ran)
    if (argv[0] == "/usr/bin/logger") logged.push_back(argv);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], (std::vector<std::string>{"/usr/bin/logger", "-t", "velmor-mdm-update", "--",
                                                 "read beta channel: download returned HTTP 503"}));
  EXPECT_EQ(logged[2].back(), "read beta channel: download returned HTTP 500");
}

}  // namespace
}  // namespace mdm_test
}  // namespace velmor::cmd
