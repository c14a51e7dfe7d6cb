// The npm road with real npm and node, offline: a launcher package and a
// skills installer package are packed with `npm pack`, the launcher is
// installed globally into a scratch prefix from its tarball, and its
// three modes run npm-setup of the built executable under a test home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

constexpr const char* kVersion = "2026.12.17.1";

base::JSON ReadJSON(const std::string& path) {
  auto parsed = base::Parse(testing::ReadFile(path));
  EXPECT_TRUE(parsed) << path << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : base::JSON();
}

// What a run may change of a file: its bytes, its inode (a rename makes a
// new one) and its modification time.
struct Snapshot {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {testing::ReadFile(path), st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".before-velmor-") != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// Runs a program on a new pseudo-terminal as a person at it would: it
// answers the account question with Enter and ends any later question
// with Ctrl-D. Everything the terminal showed goes to standard output,
// the program's exit status is the driver's.
constexpr const char* kPTYDriver = R"PY(import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
seen, answered = b"", 0
while True:
    ready, _, _ = select.select([fd], [], [], 120)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    if answered == 0 and b"Connect your Velmor account" in seen:
        os.write(fd, b"\r")
        answered = 1
    elif answered == 1 and b"Allow Claude Code" in seen:
        os.write(fd, b"\x04")
        answered = 2
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
)PY";

class NPMSetupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto npm = base::LookPath("npm", env_.Environment());
    auto node = base::LookPath("node", env_.Environment());
    if (!npm || !node) GTEST_SKIP() << "npm and node are not installed";
    node_ = *node;
    npmScript_ = fs::canonical(*npm).string();
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    env_.WithAPIURL(srv_->BaseURL());
    // Never the network, never the developer's npm cache or settings.
    env_.Set("npm_config_offline", "true");
    env_.Set("npm_config_cache", work_.path() + "/npm-cache");
    env_.Set("npm_config_userconfig", work_.path() + "/npmrc");
    env_.Set("npm_config_audit", "false");
    env_.Set("npm_config_fund", "false");
    env_.Set("npm_config_update_notifier", "false");
    env_.Set("SKILLS_FIXTURE_LOG", work_.path() + "/skills.log");
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "VELMOR_DEV_INSTALL", "VELMOR_TOKEN"}) {
      env_.Set(name, std::nullopt);
    }
    // Both agents are found on the search path, as a user's would be.
    testing::WriteFile(work_.path() + "/agents/claude", "#!/bin/sh\nexit 0\n", 0755);
    testing::WriteFile(work_.path() + "/agents/codex", "#!/bin/sh\nexit 0\n", 0755);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", work_.path() + "/agents:" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  // npm run in dir with the test's environment; its output on failure.
  void NPM(const std::string& dir, const std::vector<std::string>& args) {
    base::Command c;
    c.argv = {"npm"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = env_.Environment();
    c.dir = dir;
    auto r = base::Run(base::Context::Background(), c);
    ASSERT_TRUE(r) << base::Join(args, " ") << ": " << r.error().message();
  }

  // Both packages made from the fixtures and installed from their
  // tarballs: the launcher globally, the skills installer into its own
  // prefix, which the launcher hands over as --prefix=<dir>.
  void InstallPackages() {
    const std::string fixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/e2e";
    fs::copy(fixtures + "/npm_launcher", work_.path() + "/launcher", fs::copy_options::recursive);
    fs::copy(fixtures + "/npm_skills", work_.path() + "/skills", fs::copy_options::recursive);
    testing::WriteFile(work_.path() + "/skill-source/skills/velmor/SKILL.md",
                       "---\nname: velmor\ndescription: Velmor reviews\n---\nReview with Velmor.\n", 0644);
    digest_ = base::Sha256Hex(testing::ReadFile(testing::VelmorBinary()));
    base::JSON launcher = {{"native", testing::VelmorBinary()},
                           {"sha256", digest_},
                           {"version", kVersion},
                           {"npm", npmScript_},
                           {"skillSource", work_.path() + "/skill-source"},
                           {"skillsOption", "--prefix=" + work_.path() + "/skills-prefix"}};
    testing::WriteFile(work_.path() + "/launcher/launcher.json", base::Write(launcher), 0644);
    ASSERT_NO_FATAL_FAILURE(NPM(work_.path() + "/launcher", {"pack", "--pack-destination", work_.path()}));
    ASSERT_NO_FATAL_FAILURE(NPM(work_.path() + "/skills", {"pack", "--pack-destination", work_.path()}));
    ASSERT_NO_FATAL_FAILURE(NPM(work_.path(), {"install", "-g", "--prefix", work_.path() + "/prefix",
                                               work_.path() + "/velmor-launcher-fixture-0.0.0-fixture.tgz"}));
    ASSERT_NO_FATAL_FAILURE(NPM(work_.path(), {"install", "--prefix", work_.path() + "/skills-prefix",
                                               work_.path() + "/skills-0.0.0-fixture.tgz"}));
  }

  Outcome Launch(std::vector<std::string> args) {
    return env_.Run(args, {.program = work_.path() + "/prefix/bin/velmor-setup"});
  }

  std::vector<std::string> SkillsRuns() {
    std::error_code ec;
    if (!fs::exists(work_.path() + "/skills.log", ec)) return {};
    return base::Split(base::TrimSuffix(testing::ReadFile(work_.path() + "/skills.log"), "\n"), "\n");
  }

  testing::CommandEnv env_;
  testing::TempDir work_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string npmScript_;
  std::string node_;
  std::string digest_;
};

TEST_F(NPMSetupE2E, TheLauncherInstallsOnboardsAndUpdatesOneInstallation) {
  ASSERT_NO_FATAL_FAILURE(InstallPackages());
  const std::string home = env_.Home();
  const std::string managerHome = home + "/.local/share/velmor-node";
  const std::string executable = home + "/.local/bin/velmor";
  const std::string claudeSettings = home + "/.claude/settings.json";
  const std::string codexHooks = home + "/.codex/hooks.json";
  const std::string api = srv_->BaseURL();

  Outcome install = Launch({"install", "--approve-uploads"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "{\"agents\":[\"claude\",\"codex\"],\"status\":\"configured\"}\n");

  // The native executable under its version, the stable path a relative
  // link to it.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(executable, ec), fs::path(std::string("velmor-") + kVersion)) << ec.message();
  EXPECT_EQ(base::Sha256Hex(testing::ReadFile(executable)), digest_);

  base::JSON state = ReadJSON(managerHome + "/state.json");
  EXPECT_EQ(state["version"], 1);
  EXPECT_EQ(state["installer"], "go");
  EXPECT_EQ(state["cliVersion"], "0.0.0-fixture");
  EXPECT_EQ(state["api"], api);
  EXPECT_EQ(state["agents"], base::JSON({"claude", "codex"}));
  EXPECT_EQ(state["executable"], executable);
  EXPECT_EQ(state["native"], base::JSON({{"path", home + "/.local/bin/velmor-" + kVersion},
                                         {"sha256", digest_},
                                         {"source", "npm"},
                                         {"version", kVersion},
                                         {"watch", true}}));
  EXPECT_EQ(state["binaries"], base::JSON({{home + "/.local/bin/velmor-" + kVersion, digest_}}));
  ASSERT_EQ(state["grants"].size(), 1u) << state.dump();
  EXPECT_EQ(state["grants"][0]["scope"], "global");
  EXPECT_EQ(state["grants"][0]["api"], api);
  EXPECT_TRUE(state["identities"][api].is_string()) << state.dump();
  EXPECT_EQ(state["hookFiles"], base::JSON({claudeSettings, codexHooks}));
  EXPECT_EQ(state["skillPaths"], base::JSON({home + "/.agents/skills/velmor", home + "/.claude/skills/velmor",
                                            home + "/.codex/skills/velmor"}));
  struct stat st {};
  ASSERT_EQ(::stat((managerHome + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each agent's handler runs the stable path's watch agent with the
  // ownership marker.
  const std::string claudeCommand =
      "'" + executable + "' watch agent --agent=claude --owner=velmor-node --manager-home='" + managerHome + "'";
  const std::string codexCommand =
      "'" + executable + "' watch agent --agent=codex --owner=velmor-node --manager-home='" + managerHome + "'";
  base::JSON claude = ReadJSON(claudeSettings);
  EXPECT_EQ(claude["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"], claudeCommand) << claude.dump();
  EXPECT_EQ(claude["hooks"]["PermissionDenied"][0]["matcher"], "Bash") << claude.dump();
  base::JSON codex = ReadJSON(codexHooks);
  EXPECT_EQ(codex["hooks"]["Stop"][0]["hooks"][0]["command"], codexCommand) << codex.dump();
  EXPECT_EQ(codex["hooks"]["Interrupt"][0]["hooks"][0]["timeout"], 15) << codex.dump();

  // The skill, put where both agents look by the skills installer npm ran
  // from the fixture prefix.
  for (const std::string& dir : {home + "/.agents/skills/velmor", home + "/.claude/skills/velmor"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/SKILL.md")) << dir;
  }
  std::vector<std::string> runs = SkillsRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "[\"add\",\"" + work_.path() + "/skill-source\",\"--skill\",\"velmor\",\"--global\",\"--yes\","
                     "\"--agent\",\"claude-code\",\"codex\"]");

  // Onboarding an installed setup changes no settings file and installs
  // no skill that is there already.
  const Snapshot claudeBefore = Take(claudeSettings);
  const Snapshot codexBefore = Take(codexHooks);
  Outcome onboard = Launch({"onboard"});
  ASSERT_EQ(onboard.status, 0) << onboard.err;
  EXPECT_EQ(onboard.out, "{\"agents\":[\"claude\",\"codex\"],\"status\":\"configured\"}\n");
  EXPECT_EQ(SkillsRuns().size(), 1u);

  // An update while the launcher is being removed: the state is kept with
  // the same approval and the marker goes once the state is written.
  ASSERT_EQ(Launch({"uninstall"}).status, 0);
  ASSERT_TRUE(fs::exists(managerHome + "/uninstalling.json"));
  Outcome update = Launch({"update", "--agent", "codex"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "{\"agents\":[\"claude\",\"codex\"],\"status\":\"configured\"}\n");
  EXPECT_FALSE(fs::exists(managerHome + "/uninstalling.json"));
  EXPECT_EQ(SkillsRuns().size(), 2u);
  base::JSON updated = ReadJSON(managerHome + "/state.json");
  EXPECT_EQ(updated["grants"], state["grants"]);
  EXPECT_EQ(updated["identities"], state["identities"]);

  EXPECT_EQ(Take(claudeSettings), claudeBefore);
  EXPECT_EQ(Take(codexHooks), codexBefore);
  EXPECT_EQ(Backups(home + "/.claude"), std::vector<std::string>{});
  EXPECT_EQ(Backups(home + "/.codex"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(managerHome + "/install.lock"));
  EXPECT_FALSE(fs::exists(managerHome + "/state.json.lock"));

  // A first setup in a terminal without an approval: the user connects
  // the account, and the device login with upload review runs against
  // the service before anything is committed.
  const std::string second = work_.path() + "/second-home";
  testing::WriteFile(work_.path() + "/agents/xdg-open", "#!/bin/sh\necho \"$1\" >>\"$HOME/browser.log\"\n", 0755);
  testing::WriteFile(work_.path() + "/terminal_driver.py", kPTYDriver, 0644);
  Outcome terminal = env_.Run({work_.path() + "/terminal_driver.py", testing::VelmorBinary(), "npm-setup", "--mode", "install",
                               "--interactive", "--agent", "claude", "--manager-home", second, "--executable",
                               work_.path() + "/second-bin/velmor", "--release-version", kVersion,
                               "--release-source", "npm", "--release-sha256", digest_, "--node", node_,
                               "--npm", npmScript_, "--default-skill-source", work_.path() + "/skill-source",
                               "--skills-npm-option", "--prefix=" + work_.path() + "/skills-prefix"},
                              {.program = "python3"});
  ASSERT_EQ(terminal.status, 0) << terminal.out << terminal.err;
  EXPECT_NE(terminal.out.find("Connect your Velmor account"), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("{\"agents\":[\"claude\"],\"status\":\"configured\"}"), std::string::npos)
      << terminal.out;
  EXPECT_EQ(srv_->Requests("/v1/auth/device/code").size(), 1u);
  base::JSON approved = ReadJSON(second + "/state.json");
  ASSERT_EQ(approved["grants"].size(), 1u) << approved.dump();
  EXPECT_EQ(approved["grants"][0]["api"], api);
  EXPECT_EQ(approved["credentialDirs"][api], env_.ConfigDir());
}

}  // namespace
}  // namespace velmor
