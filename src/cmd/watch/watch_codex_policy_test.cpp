// watch codex-policy through the command tree for a scratch user whose
// installer state (written here) approves uploads with an anonymous token,
// against real repositories and a Codex home of the test's own.
#include "cmd/watch/watch_codex_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "cmd/root.h"
#include "cmd/runtime.h"
#include "git/root.h"
#include "managed/codex_policy.h"
#include "runtimeversion/runtimeversion.h"
#include "support/child_body.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace watch_codex_policy_test {

namespace fs = std::filesystem;
// A loopback address that need not answer: with an anonymous token, accountOf makes no request.
constexpr const char* kService = "http://127.0.0.1:9/api";
// The anonymous prefix makes accountOf key the account by the token's hash, which OwnBlock repeats
// to build matching blocks.
const std::string kToken = std::string(build::kAnonymousTokenPrefix) + std::string(43, 'A');

// Gives each test a home with a manager directory, a Codex home and the path of an installer
// credential directory. State writes the installer's file, Run goes through the whole command
// tree, and Inspect adds parsing of the JSON. SetUp must come first, as the paths used by the
// others are set there.
class WatchCodexPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The printed commands start with the executable's path, so the test binary is named as the
    // invoked program; TearDown resets this process-wide value.
    runtimeversion::setInvokedAs(testing::TestExecutable());
    env_.Set("VELMOR_API_URL", std::nullopt);
    env_.Set("VELMOR_TOKEN", std::nullopt);
    // The installer's recorded credential directory serves the service.
    env_.Set("VELMOR_CONFIG_DIR", std::nullopt);
    // Made canonical because paths are compared as plain strings, and a temporary directory may be
    // reached through a link.
    home_ = fs::canonical(env_.Home()).string();
    manager_ = home_ + "/manager";
    creds_ = home_ + "/installer-config";
    codex_ = home_ + "/codex";
    config_ = codex_ + "/config.toml";
    env_.Set("CODEX_HOME", codex_);
    fs::create_directories(manager_);
    fs::create_directories(codex_);
  }
  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // Writes one codex grant per repository. The extra text is placed right after the grants array,
  // inside the object, so it must begin with a comma, as in ,"codexPolicies":[...].
  void State(const std::vector<std::string>& repos, const std::string& extra = "") {
    std::string grants;
    for (const std::string& r : repos) {
      if (!grants.empty()) grants += ",";
      grants += std::string(R"({"scope":"repository","api":")") + kService + R"(","repo":")" + r +
                R"(","agents":["codex"],"approvedAt":"2026-01-02T03:04:05Z"})";
    }
    testing::WriteFile(manager_ + "/state.json",
                       std::string(R"({"version":1,"api":")") + kService + R"(","identities":{")" + kService +
                           R"(":")" + kToken + R"("},"credentialDirs":{")" + kService + R"(":")" + creds_ +
                           R"("},"grants":[)" + grants + "]" + extra + "}");
  }

  // Pass withHome as false to leave out the valid manager home, so that a case can supply its own.
  testing::Outcome Run(std::vector<std::string> args, bool withHome = true) {
    std::vector<std::string> full = {"watch", "codex-policy"};
    if (withHome) full.insert(full.end(), {"--manager-home", manager_});
    full.insert(full.end(), args.begin(), args.end());
    // A new tree for each run keeps flag values of an earlier call from leaking into the next.
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, full, env_);
  }

  // Expects success, also when the arguments carry a decision; refusals must go through Run.
  // Output that does not parse gives a null value after the failed expectation.
  base::JSON Inspect(std::vector<std::string> args = {}) {
    auto got = Run(std::move(args));
    EXPECT_EQ(got.status, 0) << got.err;
    auto parsed = base::Parse(got.out);
    EXPECT_TRUE(parsed) << got.out;
    return parsed ? *parsed : base::JSON();
  }

  // The block this installation writes for a repository.
  std::string OwnBlock(const std::string& repo, const std::string& creds) {
    // The fields must equal the evidence that the command builds for a single repository, or the
    // block text would not be found in the config. The credential directory is a parameter so that
    // a test can build another installation's block.
    managed::CodexPolicyScope scope{.credential_directory = creds,
                                    .account = "anonymous:" + base::Sha256Hex(kToken),
                                    .repository = repo,
                                    .service = kService,
                                    .profile = "default",
                                    .agent = "codex"};
    return managed::CodexPolicyBlock(true, scope);
  }

  testing::CommandEnv env_;
  std::string home_, manager_, creds_, codex_, config_;
};

TEST_F(WatchCodexPolicy, RefusesWrongUseBeforeReadingTheState) {
  struct Case {
    std::vector<std::string> args;
    bool withHome;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--manager-home", "relative/home"}, false, "absolute manager home required\n"},
      {{"--decision", "maybe"}, true, "invalid policy decision\n"},
      {{"--remove", "--decision", "allow"}, true, "remove cannot be combined with a policy decision\n"},
      {{"--remove", "--proposal", "abc"}, true, "remove cannot be combined with a policy decision\n"},
  };
  // The two remove cases are refused only after the state has been read, so a readable file must
  // exist for their message to appear.
  State({});
  for (const Case& c : cases) {
    auto got = Run(c.args, c.withHome);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // With the arguments in order, the missing state file is now what stops the run, and the error
  // must name it.
  fs::remove(manager_ + "/state.json");
  auto missing = Run({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("state.json"), std::string::npos) << missing.err;
}

// Walks two repositories through decline, refused allow, repeated decline and allow. The order
// matters, as each step relies on the decisions stored before it.
TEST_F(WatchCodexPolicy, DecisionsApplyToTheExactProposalOnly) {
  testing::gitrepo::Repo one, two;
  State({one.root(), two.root()});
  base::JSON first = Inspect();
  EXPECT_EQ(first["activation"], "unverified");
  ASSERT_EQ(first["policies"].size(), 2u);
  const std::string exe = *executablePath(env_.Env());
  std::vector<std::string> digests;
  for (const base::JSON& p : first["policies"]) {
    EXPECT_EQ(p["state"], "missing");
    EXPECT_EQ(p["config_path"], config_);
    auto install = p["install_command"].get<std::vector<std::string>>();
    ASSERT_EQ(install.size(), 13u);
    // Index 10 is the word after --proposal. The digest is taken from the printed command because
    // the command line is how the installer hands it back.
    digests.push_back(install[10]);
    EXPECT_EQ(install, (std::vector<std::string>{exe, "--api-url", kService, "--profile", "default", "watch",
                                                 "codex-policy", "--manager-home", manager_, "--proposal",
                                                 digests.back(), "--decision", "allow"}));
    auto decline = p["decline_command"].get<std::vector<std::string>>();
    EXPECT_EQ(decline.back(), "decline");
    EXPECT_EQ(digests.back().size(), 64u);
  }
  // Both policies share service, account and profile and differ in repository, which must be
  // enough to separate their digests.
  EXPECT_NE(digests[0], digests[1]);

  // Declining the first leaves the second on offer.
  base::JSON declined = Inspect({"--decision", "decline", "--proposal", digests[0]});
  EXPECT_EQ(declined["policies"][0]["state"], "declined");
  EXPECT_FALSE(declined["policies"][0].contains("install_command"));
  EXPECT_EQ(declined["policies"][1]["state"], "missing");
  // A decline is recorded in the credential store; Codex's config must not even be created for it.
  EXPECT_FALSE(fs::exists(config_));
  auto refused = Run({"--decision", "allow", "--proposal", digests[0]});
  EXPECT_EQ(refused.err, "explicit policy decline is preserved; revisit the decision before allowing it\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(Run({"--decision", "decline", "--proposal", digests[0]}).status, 0) << "a decline may be repeated";

  // Allowing the second installs its block; the configuration changed,
  // so its digest is stale now.
  base::JSON allowed = Inspect({"--decision", "allow", "--proposal", digests[1]});
  EXPECT_EQ(allowed["policies"][1]["state"], "configured");
  EXPECT_FALSE(allowed["policies"][1].contains("install_command"));
  // The block names the repository's identity rather than its path, so the test derives it with
  // the same call as the command.
  auto repo = git::RepositoryIdentity(base::Context::Background(), env_.Env(), two.root());
  ASSERT_TRUE(repo);
  auto policy = managed::CodexExtraPolicy(managed::ReadCodexConfig(config_).value());
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find(OwnBlock(*repo, creds_)), std::string::npos) << *policy;
  auto again = Run({"--decision", "allow", "--proposal", digests[1]});
  EXPECT_EQ(again.err, "policy scope or configuration changed; inspect and approve the new proposal\n");
}

// Covers removal by ownership, by preserved service and by recorded text, and then with no config
// file.
TEST_F(WatchCodexPolicy, RemovalTakesOnlyTheInstallationsOwnBlocks) {
  // Removal does not resolve the granted repositories, so this path need not exist.
  State({"/unused"});
  const std::string own = OwnBlock("/repos/a", creds_);
  const std::string foreign = OwnBlock("/repos/b", home_ + "/someone-else");
  // The two blocks are written as a JSON string, whose escapes for newlines and quotes are also
  // valid in a TOML basic string. The comment and the model line are there to show that the rest
  // of the file survives.
  const std::string original = "model = \"m\" # keep\n\n[auto_review]\nextra_policy = " +
                               base::Write(base::JSON(own + "\n" + foreign)) + "\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool changed;
    std::string remaining;
  };
  // Removing the own block leaves the newline that separated the two, hence the leading one in the
  // first result. Preserving the service keeps both blocks, so nothing changes.
  const std::vector<Case> cases = {
      {"own block removed", {"--remove"}, true, "\n" + foreign},
      {"service preserved", {"--remove", "--preserve-service", kService}, false, own + "\n" + foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(config_, original, 0640);
    auto got = Run(c.args);
    ASSERT_EQ(got.status, 0) << got.err;
    base::JSON want = base::JSON::object();
    want["changed"] = c.changed;
    want["config_path"] = config_;
    // True in both cases, since the foreign block and its heading remain either way.
    want["preserved_policy"] = true;
    want["removed"] = true;
    EXPECT_EQ(got.out, base::Write(want, {.newline = true}));
    const std::string now = testing::ReadFile(config_);
    EXPECT_EQ(managed::CodexExtraPolicy(now).value(), c.remaining);
    EXPECT_TRUE(now.starts_with("model = \"m\" # keep\n\n[auto_review]\n")) << now;
    struct stat st;
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    // The file is replaced by a rename, so its mode must be carried over; 0640 shows that it is
    // not simply a default of 0600.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  for (const auto& e : fs::directory_iterator(codex_)) {
    EXPECT_FALSE(e.path().filename().string().find("before-velmor") != std::string::npos) << "no backup";
  }

  // What the installer recorded as written goes too, even where the
  // credential directory no longer matches.
  State({"/unused"}, R"(,"codexPolicies":[{"configPath":")" + config_ + R"(","extraPolicy":)" +
                         base::Write(base::JSON(foreign)) + "}]");
  // Stripping drops the own block by its directory. The foreign one is recorded, starts with the
  // heading and no service is preserved, so it goes as well and no heading is left.
  testing::WriteFile(config_, original, 0600);
  auto recorded = Run({"--remove"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(managed::CodexExtraPolicy(testing::ReadFile(config_)).value().find(managed::kCodexPolicyHeading),
            std::string::npos);

  fs::remove(config_);
  auto none = Run({"--remove"});
  // A missing config counts as having no policy: the run reports no change and creates no file.
  EXPECT_NE(none.out.find(R"("changed":false)"), std::string::npos) << none.out << none.err;
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(WatchCodexPolicy, AnEditorsChangeDuringRemovalIsKept) {
  State({"/unused"});
  const std::string original = "[auto_review]\nextra_policy = " + base::Write(base::JSON(OwnBlock("/r", creds_))) + "\n";
  testing::WriteFile(config_, original);
  const std::string edited = original + "# edited meanwhile\n";
  // Runs after the command has read the config and before the swap, which is the gap in which
  // another program's edit would otherwise be lost.
  managed::codexConfigBeforeSwapHook() = [&](const std::string& path) { testing::WriteFile(path, edited); };
  auto got = Run({"--remove"});
  // The hook is global and refers to locals of this test, so it is cleared before the checks.
  managed::codexConfigBeforeSwapHook() = nullptr;
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "Codex config changed during removal; retry\n");
  EXPECT_EQ(testing::ReadFile(config_), edited);
  // The refused swap must also take away its temporary file, recognised by the prefix that removal
  // passes.
  for (const auto& e : fs::directory_iterator(codex_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmor-uninstall-")) << e.path();
  }
}

}  // namespace watch_codex_policy_test
}  // namespace velmor::cmd
