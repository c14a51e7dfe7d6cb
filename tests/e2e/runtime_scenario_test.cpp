// Side-by-side releases as they run for a user: copies of the built
// program installed as releases, the global command as the launcher that
// fans hook events out to them, a checkout pinned to one of them by its
// skill file, the profile's supervisor and the pinned release's own
// watcher as real detached processes against the stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/signed_in_standin.h"
#include "base/build_config.h"
#include "base/dir_read.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"
#include "support/watch_consent.h"
#include "watch/config_json.h"
#include "watch/runtime_idle.h"
#include "watch/runtime_supervisor.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::runtime_scenario_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOther = "2026.11.20.1";
const std::string kPinned = "2026.11.20.2";

// The processes whose command line holds every one of parts, in any
// argument: how many of the profile's supervisors run.
int ProcessesWith(const std::vector<std::string>& parts) {
  auto names = base::ReadDirNames("/proc", 1 << 20);
  if (!names) return -1;
  int count = 0;
  for (const std::string& name : *names) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadRegularFile("/proc/" + name + "/cmdline", 1 << 16);
    if (!cmdline) continue;
    const std::vector<std::string> argv = base::Split(*cmdline, std::string_view("\0", 1));
    bool all = true;
    for (const std::string& part : parts) all = all && std::find(argv.begin(), argv.end(), part) != argv.end();
    count += all ? 1 : 0;
  }
  return count;
}

class RuntimeScenarioE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = e2e::SignInToStandIn(env_);
    ASSERT_TRUE(in) << in.error().message();
    srv_ = std::move(in->server);
    api_ = in->api;
    watchDir_ = in->consentDir;

    repo_.write("a.txt", "one\n");
    repo_.write(".claude/skills/velmor-review/references/install.md", "## Select CLI release " + kPinned + "\n");
    repo_.commitAll();
    root_ = fs::canonical(repo_.root()).string();
    ASSERT_TRUE(watch::Write(watchDir_ + "/config.json", testing::ApprovedConfig(api_, "default", in->token, {root_})));

    // One stripped copy of the build serves as every release and as the
    // launcher.
    const std::string first = testing::InstallRelease(env_.Home(), kOther, testing::VelmorBinary());
    testing::InstallRelease(env_.Home(), kPinned, first);
    launcher_ = env_ / ".local/bin/velmor";
    fs::create_directories(fs::path(launcher_).parent_path());
    fs::copy_file(first, launcher_);
    for (const std::string& v : {kOther, kPinned}) fs::create_directories(Runtime(v));
  }

  void TearDown() override {
    for (const std::string& v : {kOther, kPinned}) {
      if (watch::runningWatch(Runtime(v)).running) (void)watch::stopWatcher(base::Context::Background(), Runtime(v));
    }
    const std::string supervisor = watchDir_ + "/supervisor";
    if (watch::runningWatch(supervisor).running) (void)watch::stopWatcher(base::Context::Background(), supervisor);
  }

  std::string Runtime(const std::string& v) const { return watchDir_ + "/runtimes/" + v; }

  std::string Event(const std::string& name, const std::string& extra) const {
    return R"({"hook_event_name":")" + name + R"(","session_id":"s1","turn_id":"t1","cwd":")" + root_ + "\"" + extra +
           "}";
  }

  // The agent's hook line: the global command's fan-out, in the checkout.
  base::JSON Dispatch(const std::string& input) const {
    auto r = env_.Run({"watch", "hook", "--dispatch", "--state", watchDir_, "--agent", "codex"},
                      {.program = launcher_, .dir = root_, .stdin_data = input});
    EXPECT_EQ(r.status, 0) << r.err;
    auto answer = base::Parse(r.out);
    EXPECT_TRUE(answer && answer->is_object()) << r.out;
    return answer ? *answer : base::JSON();
  }

  std::string Receipt(const std::string& v) const {
    const std::string path = watch::RecordPath(Runtime(v), "prompt-receipts", "s1");
    return fs::exists(path) ? testing::ReadFile(path) : "";
  }
  std::string SavedAt() const {
    auto record = base::Parse(testing::ReadFile(watch::RecordPath(watchDir_, "runtime-prompts", "s1")));
    return record ? base::Write((*record)["At"]) : "";
  }
  std::string TurnPrompt(const std::string& v) const {
    watch::Turn turn;
    if (!watch::Read(watch::TurnPath(Runtime(v), "s1"), turn)) return "";
    return turn.Prompt;
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string api_, watchDir_, root_, launcher_;
};

TEST_F(RuntimeScenarioE2E, ThePinnedReleaseSleepsUntilAnEditInItsCheckoutWakesItWithThePromptItMissed) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  const std::string supervisor = watchDir_ + "/supervisor";
  // A supervisor of an older program runs already: its record names the
  // version it was started for.
  ASSERT_TRUE(watch::ensureWatchSupervisorBinary(base::Context::Background(), env_.Env(), watchDir_, api_, "default",
                                                 testing::VelmorBinary(), build::kVersion));
  watch::watchProcess record = watch::runningWatch(supervisor).process;
  const int64_t older = record.pid;
  record.session = "2026.1.1.1";
  ASSERT_TRUE(watch::Write(supervisor + "/process.json", record));

  // Two read-only calls at once: one supervisor of this version replaces
  // the older one; the pinned release, with no watcher and no work, is
  // suspended at once, and the other is not even considered.
  const std::string look = Event("PreToolUse", R"(,"tool_name":"Bash","tool_use_id":"r1","tool_input":{"command":"ls"})");
  std::thread other([&] { Dispatch(look); });
  EXPECT_EQ(Dispatch(look), base::JSON::object());
  other.join();
  watch::watchLiveness live = watch::runningWatch(supervisor);
  ASSERT_TRUE(live.running) << live.err.message();
  EXPECT_EQ(live.process.session, build::kVersion);
  EXPECT_NE(live.process.pid, older);
  EXPECT_EQ(ProcessesWith({"supervise", api_}), 1);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(live.process.pid) + "/exe"), fs::canonical(launcher_));
  for (int i = 0; i < 50 && ::kill(static_cast<pid_t>(older), 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::kill(static_cast<pid_t>(older), 0), 0) << "the older supervisor still runs";
  EXPECT_TRUE(watch::idleRuntime(Runtime(kPinned)));
  EXPECT_FALSE(watch::paused(Runtime(kOther)));

  // A prompt while the pinned release sleeps: the other release, busy,
  // takes it and keeps its receipt; the sleeping one gets nothing.
  ASSERT_TRUE(watch::recordRuntimeActivity(Runtime(kOther), base::Time::FromSys(std::chrono::system_clock::now())));
  Dispatch(Event("UserPromptSubmit", R"(,"prompt":"make it faster")"));
  EXPECT_EQ(Receipt(kOther), SavedAt());
  EXPECT_EQ(TurnPrompt(kOther), "make it faster");
  EXPECT_EQ(Receipt(kPinned), "");
  EXPECT_EQ(TurnPrompt(kPinned), "");
  EXPECT_TRUE(watch::idleRuntime(Runtime(kPinned)));

  // An edit in the checkout wakes the pinned release: its activity, its
  // suspension lifted, the prompt replayed in front of the edit, and its
  // own hook starting its watcher on the checkout.
  Dispatch(Event("PreToolUse", R"(,"tool_name":"Edit","tool_use_id":"e1","tool_input":{"file_path":")" + root_ +
                                   R"(/a.txt"})"));
  EXPECT_TRUE(fs::exists(Runtime(kPinned) + "/activity.json"));
  EXPECT_FALSE(watch::paused(Runtime(kPinned)));
  EXPECT_EQ(Receipt(kPinned), SavedAt());
  EXPECT_EQ(TurnPrompt(kPinned), "make it faster");
  watch::watchLiveness watcher = watch::runningWatch(Runtime(kPinned));
  ASSERT_TRUE(watcher.running) << watcher.err.message();
  EXPECT_FALSE(watcher.process.managed_session.empty());
  EXPECT_EQ(watcher.process.working_directory, root_);
  EXPECT_FALSE(watch::runningWatch(Runtime(kOther)).running);

  // The supervisor outlives the hooks, and is still the one.
  EXPECT_EQ(watch::runningWatch(supervisor).process.pid, live.process.pid);
}

}  // namespace
}  // namespace velmor::runtime_scenario_e2e
