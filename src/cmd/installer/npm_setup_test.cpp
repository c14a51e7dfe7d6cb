// npm-setup run in this process for a scratch user (never for Codex: its
// policy step would run the activated copy of this test executable), with `npm` a stub
// on the search path standing in for the skills installer: it records
// how it was run, puts the skill where both agents look, and runs
// whatever the test hands it in NPM_STUB_ALSO meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "cmd/root.h"
#include "installer/skill_install.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch environment, stub `npm` and base command line. `Run` adds a
// test's flags to that line and executes the command in this process, so a test judges a run by
// its exit status and output, by the stub's log and by the files left under `env_`.
class NPMSetupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run of the stub appends one line to the log, its arguments joined by spaces. The last
    // line makes the exit status of `NPM_STUB_ALSO` the stub's own, so a failing command there
    // also fails the skills installer.
    testing::WriteFile(env_ / "bin/npm",
                       "#!/bin/sh\n"
                       "echo \"$*\" >>\"$HOME/npm.log\"\n"
                       "for d in \"$HOME/.agents/skills/velmor\" \"$HOME/.claude/skills/velmor\"; do\n"
                       "  mkdir -p \"$d\" && printf 'name: velmor\\n' >\"$d/SKILL.md\"\n"
                       "done\n"
                       "[ -z \"$NPM_STUB_ALSO\" ] || sh -c \"$NPM_STUB_ALSO\"\n",
                       0755);
    const char* path = std::getenv("PATH");
    // The stub's directory comes first so that it is found before a real `npm`. The rest of the
    // path stays, since the stub itself needs `mkdir` and `sh`.
    env_.Set("PATH", env_ / "bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "VELMOR_DEV_INSTALL", "VELMOR_TOKEN"}) {
      env_.Set(name, std::nullopt);
    }
    // The command runs inside the test executable, so that is the file `activateNPMBinary` hashes
    // and copies; another digest would be refused. Static, because the executable is the same for
    // every test and is worth hashing only once.
    static const std::string digest = base::Sha256Hex(testing::ReadFile("/proc/self/exe"));
    // With this version and the source `npm`, `targetOf` yields `bin/velmor-2026.1.2.3`, and
    // `bin/velmor` becomes a link to it.
    base_ = {"npm-setup",      "--manager-home", home_,       "--executable", env_ / "bin/velmor", "--release-version",
             "2026.1.2.3",     "--release-source", "npm",     "--release-sha256", digest,        "--package-version",
             "1.0.0",          "--npm",          "npm-stub",  "--default-skill-source", env_ / "skill",
             "--skills-npm-option", "--package=skills"};
  }

  // `base_` is copied and the root command built anew, so a second run in the same test inherits
  // no flags from the first; only files and environment carry over.
  testing::Outcome Run(std::vector<std::string> extra) {
    std::vector<std::string> args = base_;
    args.insert(args.end(), extra.begin(), extra.end());
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, args, env_);
  }

  // Empty when the stub never ran, which is how a test shows that a run ended before the skills
  // installer.
  std::string NPMLog() {
    std::error_code ec;
    return fs::exists(env_ / "npm.log", ec) ? testing::ReadFile(env_ / "npm.log") : "";
  }

  testing::CommandEnv env_;
  // The initializer uses `env_`, so this member must stay declared after it.
  std::string home_ = env_ / ".local/share/velmor-node";
  std::vector<std::string> base_;
};

TEST_F(NPMSetupCommandTest, RefusalsBeforeAnythingIsInstalled) {
  fs::create_directories(home_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // The cases with a reviewer decision also lack `--approve-uploads`, yet expect the message about
  // the decision: those checks must come before the refusal for missing approval. The last case
  // passes `--no-hooks` so that approval is not what stops it.
  const std::vector<Case> cases = {
      {"unknown mode", {"--mode", "repair"}, "invalid npm setup invocation"},
      {"no approval and no terminal", {"--mode", "install", "--agent", "codex"},
       "Upload approval is required; run setup in a terminal or pass --approve-uploads if you approve the uploads"},
      {"a Claude decision without Claude", {"--mode", "install", "--agent", "codex", "--claude-review-permission", "allow"},
       "--claude-review-permission requires selecting claude"},
      {"a Codex decision without Codex", {"--mode", "install", "--agent", "claude", "--reviewer-policy", "allow"},
       "--reviewer-policy requires selecting codex"},
      {"a decision of another word", {"--mode", "install", "--agent", "codex", "--reviewer-policy", "maybe"},
       "invalid reviewer decision"},
      {"a relative skill checkout", {"--mode", "install", "--no-hooks", "--skill-source", "skill"},
       "--skill-source must be an absolute local checkout containing skills/velmor/SKILL.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Outcome got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.want + "\n");
  }
  EXPECT_EQ(NPMLog(), "");
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
  EXPECT_FALSE(fs::exists(home_ + "/install.lock"));

  // A run in progress elsewhere: this one ends at once.
  fs::create_directories(home_ + "/install.lock");
  // The next test shows these flags succeeding on their own, so only the existing lock can end
  // this run.
  testing::Outcome locked = Run({"--mode", "install", "--no-hooks"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(locked.err.starts_with("lock " + home_ + "/install: ")) << locked.err;
  EXPECT_EQ(NPMLog(), "");
}

TEST_F(NPMSetupCommandTest, WithoutHooksNeitherApprovalNorAgentsAreNeeded) {
  testing::Outcome got = Run({"--mode", "install", "--no-hooks"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"agents\":[],\"status\":\"configured\"}\n");
  // The skills installer, pinned, is asked for Codex when no agent is
  // selected.
  EXPECT_EQ(NPMLog(), "exec --yes --package=" + std::string(installer::DefaultSkillsPackage()) + " -- skills add " + (env_ / "skill") +
                          " --skill velmor --global --yes --agent codex\n");
  auto state = base::Parse(testing::ReadFile(home_ + "/state.json"));
  ASSERT_TRUE(state);
  // The commit writes the list even when it is empty. Codex, named to the skills installer as a
  // fallback, must not be recorded as a selected agent.
  EXPECT_EQ((*state)["agents"], base::JSON::array());
  // `commitNPMSetup` creates an anonymous token only for approved uploads or an existing grant,
  // and this run has neither.
  EXPECT_FALSE(state->contains("identities")) << state->dump();
  EXPECT_FALSE(state->contains("hookFiles")) << state->dump();
  // `pointAt` links to the bare file name, not the full path, so the link stays valid if the
  // directory is moved.
  EXPECT_EQ(fs::read_symlink(env_ / "bin/velmor"), "velmor-2026.1.2.3");
}

TEST_F(NPMSetupCommandTest, AStateChangedDuringTheRunIsNotOverwritten) {
  fs::create_directories(home_);
  testing::WriteFile(home_ + "/state.json", "{\"version\":1,\"runtime\":\"a\"}\n");
  // The launcher rewrites the state while the skill installs.
  env_.Set("NPM_STUB_ALSO", "printf '{\"version\":1,\"runtime\":\"b\"}\\n' >'" + home_ + "/state.json'");
  testing::Outcome got = Run({"--mode", "install", "--no-hooks"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "installer state changed during setup; retry to use the latest choices\n");
  EXPECT_EQ(testing::ReadFile(home_ + "/state.json"), "{\"version\":1,\"runtime\":\"b\"}\n");
  // `symlink_status` looks at the link itself; a plain `exists` would follow it and miss a
  // dangling one. The commit activates the executable before it writes the state, so a missing
  // link shows that the change was noticed before activation.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env_ / "bin/velmor")));
  EXPECT_FALSE(fs::exists(home_ + "/state.json.lock"));
  EXPECT_FALSE(fs::exists(home_ + "/install.lock"));
}

TEST_F(NPMSetupCommandTest, ApprovalIsRecordedOncePerServiceAndKeptByUpdates) {
  fs::create_directories(home_);
  const std::string api = "https://review.example.test/api";
  // An approval for another service does not count, and is kept.
  testing::WriteFile(home_ + "/state.json",
                     "{\"version\":1,\"grants\":[{\"scope\":\"global\",\"api\":\"https://other.test\","
                     "\"approvedAt\":\"2026-01-01T00:00:00Z\"},{\"scope\":\"global\",\"api\":\"" +
                         api + "\",\"approvedAt\":\"0001-01-01T00:00:00Z\"}]}\n");
  testing::WriteFile(home_ + "/uninstalling.json", "{}");
  testing::Outcome got = Run({"--api-url", api, "--mode", "onboard", "--agent", "claude", "--approve-uploads"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_FALSE(fs::exists(home_ + "/uninstalling.json"));
  auto state = base::Parse(testing::ReadFile(home_ + "/state.json"));
  ASSERT_TRUE(state);
  const base::JSON grants = (*state)["grants"];
  // A new grant replaces those for the same API and goes last, so the other service's entry stays
  // first and the count stays at two.
  ASSERT_EQ(grants.size(), 2u) << grants.dump();
  EXPECT_EQ(grants[0]["api"], "https://other.test");
  EXPECT_EQ(grants[1]["api"], api);
  auto approved = base::ParseRFC3339(grants[1]["approvedAt"].get<std::string>());
  ASSERT_TRUE(approved);
  // The commit cuts the time down to milliseconds: a fraction of 123456789 ns loses 456789 and is
  // stored as .123.
  EXPECT_EQ(approved->Nanosecond() % 1'000'000, 0) << "whole milliseconds";
  EXPECT_EQ((*state)["api"], api);
  EXPECT_EQ((*state)["credentialDirs"][api], env_.ConfigDir());
  // Kept for comparison after the update: a token is made only where none is stored for the
  // service, so a later run must find this same one.
  const std::string identity = (*state)["identities"][api];

  // An update neither asks nor adds an approval, and keeps the service.
  testing::Outcome update = Run({"--mode", "update"});
  ASSERT_EQ(update.status, 0) << update.err;
  // No `--agent` was given, so the list comes from the saved state.
  EXPECT_EQ(update.out, "{\"agents\":[\"claude\"],\"status\":\"configured\"}\n");
  auto after = base::Parse(testing::ReadFile(home_ + "/state.json"));
  ASSERT_TRUE(after);
  // The whole array is compared, so even a refreshed `approvedAt` would fail here.
  EXPECT_EQ((*after)["grants"], grants);
  // The update was given no `--api-url`; the commit writes `api` only in the other modes.
  EXPECT_EQ((*after)["api"], api);
  EXPECT_EQ((*after)["identities"][api], identity);
}

// A Codex configuration its policy step could not read stops the run
// before the state, the executable or any hook changes.
TEST_F(NPMSetupCommandTest, AnUnreadableCodexConfigStopsTheRunBeforeItCommits) {
  // The table header is never closed, so this is not valid TOML.
  testing::WriteFile(env_ / ".codex/config.toml", "[auto_review\n");
  testing::Outcome got = Run({"--mode", "install", "--agent", "codex", "--approve-uploads"});
  EXPECT_EQ(got.status, 1);
  // Only the start is compared, which leaves the parser's own wording after `toml: ` free to
  // change.
  EXPECT_TRUE(got.err.starts_with("inspect or apply Codex reviewer policy for " + (env_ / ".codex/hooks.json") +
                                  ": read Codex reviewer policy: toml: "))
      << got.err;
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
  EXPECT_FALSE(fs::exists(env_ / ".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(env_ / "bin/velmor")));
}

// A step that fails once the hooks are in place says what is done and
// what is left.
TEST_F(NPMSetupCommandTest, AFailureAfterTheHooksSaysWhatIsDoneAndWhatIsLeft) {
  // The space in the directory name is what the Claude permission step rejects; activation and the
  // hooks accept it, so the run fails only after both.
  fs::create_directories(env_ / "my bin");
  auto at = std::find(base_.begin(), base_.end(), "--executable");
  // The next line writes through the iterator after `at`, which would be invalid had the flag not
  // been found.
  ASSERT_NE(at, base_.end());
  *(at + 1) = env_ / "my bin/velmor";
  testing::Outcome got =
      Run({"--mode", "install", "--agent", "claude", "--approve-uploads", "--claude-review-permission", "allow"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "hooks installed; Claude review permissions not applied: Claude reviewer permission requires an absolute "
            "CLI path without rule metacharacters\n");
  // Confirms the first half of the message: the hook entry really is in Claude's settings although
  // the run exited with 1.
  EXPECT_NE(testing::ReadFile(env_ / ".claude/settings.json").find("--owner=velmor-node"), std::string::npos);
}

}  // namespace
}  // namespace velmor::cmd
