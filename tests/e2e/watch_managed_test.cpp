// The background watcher as the built executable, detached under a scratch
// home against the stand-in: its states as other processes read them
// (running, paused and gone, killed, stopped, a second one refused), the
// signals that end it, and a side-by-side runtime's watcher started by a
// hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/signed_in_standin.h"
#include "base/json.h"
#include "base/process.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "support/watch_consent.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch_managed_e2e {
namespace {

using namespace std::chrono_literals;

// Kill and restart rounds: a few in CI, many with the variable set.
int CrashRounds() { return std::getenv("VELMOR_WATCHER_CRASH_FULL") != nullptr ? 40 : 3; }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class WatchManagedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = e2e::SignInToStandIn(env_);
    ASSERT_TRUE(in) << in.error().message();
    srv_ = std::move(in->server);
    api_ = in->api;
    consentDir_ = in->consentDir;
    token_ = in->token;
    repo_.write("a.txt", "one\n");
    repo_.commitAll();
    root_ = std::filesystem::canonical(repo_.root()).string();
  }
  void TearDown() override {
    for (const std::string& state : started_) {
      if (watch::runningWatch(state).running) (void)watch::stopWatcher(base::Context::Background(), state);
    }
  }

  void Consent(std::vector<std::string> dirs) {
    ASSERT_TRUE(watch::Write(consentDir_ + "/config.json", testing::ApprovedConfig(api_, "default", token_, std::move(dirs))));
  }

  // `watch managed` started detached, as a starter would, in dir.
  base::DetachedExit Start(const std::string& dir, const std::string& token, const std::string& program = VELMOR_BIN) {
    started_.push_back(consentDir_);
    base::DetachedCommand c{.argv = {program, "--api-url", api_, "--profile", "default", "watch", "managed",
                                     "--managed-session", token},
                            .env = env_.Environment(),
                            .dir = dir};
    auto exit = base::StartDetachedWithInput(c, "");
    EXPECT_TRUE(exit) << exit.error().message();
    return std::move(*exit);
  }

  // Waits until the state directory's watcher runs with this token.
  watch::watchProcess Ready(const std::string& state, const std::string& token) {
    watch::watchProcess p;
    auto st = watch::waitWatch(base::Context::Background(), [&]() -> base::Result<bool> {
      watch::watchLiveness live = watch::runningWatch(state);
      p = live.process;
      return live.running && p.managed_session == token;
    });
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Waits for the child's end; its result.
  static base::Status Ended(base::DetachedExit& exit) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto waited = exit.Wait(ctx);
    cancel();
    if (!waited) return waited;
    auto r = exit.Take();
    return r ? *r : base::Fail("no result");
  }

  testing::CommandEnv env_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string api_, token_, consentDir_, root_;
  testing::gitrepo::Repo repo_;
  std::vector<std::string> started_;
};

TEST_F(WatchManagedE2E, PausedEndsItWithTheFilesGoneBeforeTheLock) {
  Consent({root_});
  const std::string& state = consentDir_;
  base::DetachedExit exit = Start(root_, "TOKEN");
  const watch::watchProcess p = Ready(state, "TOKEN");
  EXPECT_EQ(p.working_directory, root_);
  ASSERT_TRUE(watch::Write(state + "/paused.json", base::Time::Unix(1)));
  // Whenever the lock reads free, the files must already be gone.
  for (;;) {
    auto held = publock::Held(state, watch::kWatcherLock);
    ASSERT_TRUE(held);
    if (!*held) {
      EXPECT_FALSE(Exists(state + "/process.json"));
      EXPECT_FALSE(Exists(state + "/heartbeat.json"));
      break;
    }
    std::this_thread::yield();
  }
  auto ended = Ended(exit);
  EXPECT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(Exists(state + "/watch-session.json"));
}

TEST_F(WatchManagedE2E, ASecondWatcherFailsBeforeWritingAndAStoppedOneIsNotResponding) {
  Consent({root_});
  const std::string& state = consentDir_;
  base::DetachedExit first = Start(root_, "FIRST");
  const watch::watchProcess p = Ready(state, "FIRST");
  const std::string session = testing::ReadFile(state + "/watch-session.json");

  auto second = env_.Run({"--api-url", api_, "watch", "managed", "--managed-session", "SECOND"}, {.dir = root_});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "a watcher for this profile is already running\n");
  EXPECT_EQ(testing::ReadFile(state + "/watch-session.json"), session);
  watch::watchProcess still;
  ASSERT_TRUE(watch::Read(state + "/process.json", still));
  EXPECT_EQ(still, p);

  ASSERT_EQ(::kill(static_cast<pid_t>(p.pid), SIGSTOP), 0);
  auto hung = watch::waitWatch(base::Context::Background(), [&]() -> base::Result<bool> {
    return !watch::runningWatch(state).err.empty();
  });
  ::kill(static_cast<pid_t>(p.pid), SIGCONT);
  ASSERT_TRUE(hung) << hung.error().message();
  // Read again while stopped would race the continue; the message is fixed.
  watch::watchLiveness live;
  ASSERT_EQ(::kill(static_cast<pid_t>(p.pid), SIGSTOP), 0);
  ASSERT_TRUE(watch::waitWatch(base::Context::Background(), [&]() -> base::Result<bool> {
    live = watch::runningWatch(state);
    return !live.err.empty();
  }));
  ::kill(static_cast<pid_t>(p.pid), SIGCONT);
  EXPECT_FALSE(live.running);
  EXPECT_EQ(live.err.message(), "watcher is not responding; inspect " + state + "/watch.log");
  // Continued, it beats again.
  Ready(state, "FIRST");

  // SIGTERM ends it as Ctrl-C does: cleanly, status 0.
  ASSERT_EQ(::kill(static_cast<pid_t>(p.pid), SIGTERM), 0);
  auto ended = Ended(first);
  EXPECT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(Exists(state + "/process.json"));
  EXPECT_FALSE(Exists(state + "/heartbeat.json"));
}

TEST_F(WatchManagedE2E, AKilledWatcherReadsAsAbsentAndANewOneStarts) {
  Consent({root_});
  const std::string& state = consentDir_;
  for (int round = 0; round < CrashRounds(); round++) {
    SCOPED_TRACE(round);
    const std::string token = "ROUND" + std::to_string(round);
    base::DetachedExit exit = Start(root_, token);
    const watch::watchProcess p = Ready(state, token);
    // Killed at a different moment of its life each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round % 600));
    ASSERT_EQ(::kill(static_cast<pid_t>(p.pid), SIGKILL), 0);
    ASSERT_FALSE(Ended(exit));
    // A git child it was starting holds a copy of the lock until it closes
    // its inherited descriptors, a moment later.
    watch::watchLiveness live;
    EXPECT_TRUE(watch::waitWatch(base::Context::Background(), [&]() -> base::Result<bool> {
      live = watch::runningWatch(state);
      return !live.running;
    }));
    EXPECT_TRUE(live.err.empty()) << live.err.message();
    EXPECT_TRUE(Exists(state + "/process.json"));  // left behind, and harmless
  }
}

// A side-by-side runtime's hook starts that runtime's watcher before a
// file-changing call; the agent reads the hook's output to its end, so the
// watcher must hold none of the hook's descriptors.
TEST_F(WatchManagedE2E, AHookStartsTheRuntimeWatcherWithoutHoldingItsOutput) {
  const std::string version = "2026.1.1.1";
  const std::string runtimeDir = env_ / (".local/share/velmor/versions/" + version);
  std::filesystem::create_directories(runtimeDir);
  std::filesystem::create_symlink(VELMOR_BIN, runtimeDir + "/velmor");
  repo_.write(".agents/skills/velmor-review/references/install.md", "## Select CLI release " + version + "\n");
  repo_.commitAll();
  Consent({root_});
  const std::string state = consentDir_ + "/runtimes/" + version;
  started_.push_back(state);

  base::JSON e = base::JSON::object();
  e["hook_event_name"] = "PreToolUse";
  e["session_id"] = "sess";
  e["turn_id"] = "turn";
  e["tool_name"] = "Edit";
  e["tool_use_id"] = "edit-1";
  e["cwd"] = root_;
  e["tool_input"] = base::JSON::object({{"file_path", root_ + "/a.txt"}});
  base::Command c;
  c.argv = {runtimeDir + "/velmor", "--api-url", api_, "watch", "hook", "--state", state, "--agent", "codex"};
  c.env = env_.Environment();
  c.dir = root_;
  c.stdin_data = base::Write(e);
  c.allow_exit_codes = true;
  // Read to the end: a watcher holding the pipe would keep this waiting.
  c.timeout = 60s;
  auto r = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
  EXPECT_TRUE(base::Parse(r->stdout_data).has_value()) << r->stdout_data;

  watch::watchLiveness live = watch::runningWatch(state);
  ASSERT_TRUE(live.running) << live.err.message();
  EXPECT_EQ(live.process.managed_session.size(), 26u);
  EXPECT_EQ(live.process.working_directory, root_);
  // It watches the checkout the hook named.
  std::string log;
  EXPECT_TRUE(watch::waitWatch(base::Context::Background(), [&]() -> base::Result<bool> {
    log = testing::ReadFile(state + "/watch.log");
    return log.find("Watching " + root_ + " \u2014 waiting for agent edits\n") != std::string::npos;
  })) << log;
  // A second file-changing call finds it running and starts nothing.
  auto again = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(again);
  EXPECT_EQ(watch::runningWatch(state).process.pid, live.process.pid);

  // The profile's pause in the consent directory ends the runtime's
  // watcher too.
  ASSERT_TRUE(watch::Write(consentDir_ + "/paused.json", base::Time::Unix(1)));
  EXPECT_TRUE(watch::waitWatcherGone(base::Context::Background(), state, watch::stopUntil::lockFree));
  EXPECT_FALSE(Exists(state + "/process.json"));
}

}  // namespace
}  // namespace velmor::watch_managed_e2e
