// onboard as the built executable in a real repository against the
// stand-in: the approval given in a browser that the platform opener
// drives, the hooks it installs, the real background watcher it starts; the
// task request's bounds, the hook check with that watcher running and
// stopped, and its refresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/signed_in_standin.h"
#include "hooks/hook_file.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/task_handoff.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::onboard_e2e {
namespace {

using testing::Outcome;

// The platform opener: a browser that loads the approval page and allows.
constexpr const char* kAllowingBrowser = R"(#!/bin/sh
curl -s -o /dev/null "${1%%#*}"
grant=${1##*#grant=}
origin=${1%%/cli/setup*}
exec curl -s -L -o /dev/null "$origin/cli/setup/decide?grant=$grant"
)";

class OnboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = e2e::SignInToStandIn(env_);
    ASSERT_TRUE(in) << in.error().message();
    srv_ = std::move(in->server);
    state_ = in->consentDir;
    testing::WriteFile(bin_ / "xdg-open", kAllowingBrowser, 0700);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    repo_.write("a.txt", "one\n");
    repo_.commitAll();
    root_ = std::filesystem::canonical(repo_.root()).string();
  }
  void TearDown() override {
    if (watch::runningWatch(state_).running) (void)watch::stopWatcher(base::Context::Background(), state_);
  }

  Outcome Onboard(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), {"onboard", "--repo", root_});
    return env_.Run(args, {.dir = root_, .stdin_data = std::move(input)});
  }

  base::JSON Check(const std::string& agent) const {
    Outcome o = Onboard({"--agent", agent, "--session", "s1", "--check-hooks"});
    EXPECT_EQ(o.status, 0) << o.err;
    return base::Parse(o.out).value_or(base::JSON());
  }

  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  testing::CommandEnv env_;
  testing::TempDir bin_;
  std::unique_ptr<standin::StandIn> srv_;
  testing::gitrepo::Repo repo_;
  std::string state_, root_;
};

TEST_F(OnboardE2E, SetsUpInTheBrowserThenChecksAndRefreshes) {
  std::string chars3000;
  for (int i = 0; i < 3000; ++i) chars3000 += "\u00e9";
  const std::string refusal = "task requires a session and 1\u20133000 characters of original request\n";
  // Out of bounds: refused before consent, hooks or a watcher.
  for (const std::string& input : {chars3000 + "x", "go" + std::string(15999, '\n')}) {
    Outcome refused = Onboard({"--session", "s1", "--task-stdin"}, input);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, refusal);
  }
  EXPECT_FALSE(Exists(state_ + "/config.json"));
  EXPECT_FALSE(Exists(env_ / ".codex/hooks.json"));

  Outcome set = Onboard({"--session", "s1", "--task-stdin"}, "\n" + chars3000 + "\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("Background watcher started.\n"), std::string::npos) << set.out;
  // The hooks were installed by this run: Codex must restart to load them.
  EXPECT_NE(set.out.find("\nOne restart left. Your task is saved.\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("\ncd '" + root_ + "' && codex resume 's1' 'Resume after Velmor setup'\n"),
            std::string::npos)
      << set.out;
  EXPECT_NE(set.out.find("' onboard --repo '" + root_ + "' --agent codex --session 's1' --check-hooks\n"),
            std::string::npos)
      << set.out;
  EXPECT_TRUE(Exists(state_ + "/config.json"));
  EXPECT_TRUE(Exists(env_ / ".codex/hooks.json"));
  EXPECT_TRUE(Exists(watch::taskHandoffPath(state_, root_, "s1")));
  EXPECT_TRUE(Exists(root_ + "/AGENTS.md"));
  ASSERT_TRUE(watch::runningWatch(state_).running);

  base::JSON codex = Check("codex");
  EXPECT_EQ(codex["repository"], root_);
  EXPECT_EQ(codex["status"], "pending") << codex.dump();
  // Only Codex's hooks were installed.
  EXPECT_EQ(Check("claude"), base::JSON({{"status", "setup_unavailable"}}));

  const int before = watch::runningWatch(state_).process.pid;
  Outcome refreshed = Onboard({"--refresh"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_EQ(refreshed.out, "{\"status\":\"refreshed\"}\n");
  watch::watchLiveness after = watch::runningWatch(state_);
  ASSERT_TRUE(after.running);
  EXPECT_NE(after.process.pid, before);
  EXPECT_EQ(after.process.working_directory, root_);

  // Ended by a signal, as a logout or a reboot ends it: no pause is left.
  ASSERT_EQ(::kill(after.process.pid, SIGTERM), 0);
  ASSERT_TRUE(watch::waitWatch(base::Context::Background(),
                               [&]() -> base::Result<bool> { return !watch::runningWatch(state_).running; }));
  codex = Check("codex");
  EXPECT_EQ(codex["status"], "error");
  EXPECT_NE(codex["detail"].get<std::string>().find("watcher_running=false"), std::string::npos) << codex.dump();
  Outcome idle = Onboard({"--refresh"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "{\"status\":\"not_running\"}\n");
  EXPECT_FALSE(watch::runningWatch(state_).running);
}

}  // namespace
}  // namespace velmor::onboard_e2e
