/*
 * Exercises the has-permission command end to end against a real Git repository with a linked
 * worktree, plus setupRepositories on the same layout. The fixture builds the repository once per
 * test and offers helpers that write installer state or watcher consent to disk. Ask then runs the
 * command and returns its status, output and error text. The steps within a test build on each
 * other's files, so their order matters.
 */
#include "cmd/accounts/has_permission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/accounts/accounts_fixture.h"
#include "cmd/accounts/consent.h"
#include "paths/paths.h"
#include "support/scoped_env.h"
#include "watch/config.h"

namespace velmor::cmd {
namespace {

// Runs git in dir without any GIT_ variable of ours.
void Git(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  // Name, address and default branch are given on the command line, so commits work on a machine
  // without any Git configuration.
  c.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test", "-c", "init.defaultBranch=main"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // Variables such as GIT_DIR would point Git at another repository than dir, for instance when
  // the tests run from a Git hook.
  for (const auto& kv : base::CurrentEnvironment()) {
    if (!kv.starts_with("GIT_")) c.env.push_back(kv);
  }
  auto r = base::Run(base::Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << base::Join(args, " ");
}

// Expected paths are compared as text with what the command prints, so a temporary directory
// behind a symbolic link has to be resolved first. If that fails, the test is marked failed and p
// is returned as it was.
std::string Real(const std::string& p) {
  auto r = paths::ResolveLinks(p);
  EXPECT_TRUE(r);
  return r ? *r : p;
}

// repo is the main checkout and linked a second worktree of it. Both share one identity, the main
// checkout's .git directory, which lets tests tell grants by path from grants by repository. The
// base SetUp must run first, since env supplies the home directory used here.
class HasPermissionTest : public accounts_fixture::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    repo = Real(work.path()) + "/repo";
    ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
    Git(repo, {"init", "-q"});
    testing::WriteFile(repo + "/a.txt", "a\n");
    ASSERT_EQ(::mkdir((repo + "/sub").c_str(), 0700), 0);
    Git(repo, {"add", "a.txt"});
    // The worktree added below needs a commit to check out.
    Git(repo, {"commit", "-q", "-m", "one"});
    linked = Real(work.path()) + "/linked";
    Git(repo, {"worktree", "add", "-q", linked});
    identity = Real(repo + "/.git");
    home = env.Home() + "/.local/share/velmor-node";
  }

  // Replaces the whole state file. The command finds it here without --manager-home, so writing it
  // is enough to switch a test to the installer's approval.
  void InstallerState(const std::string& body) {
    ASSERT_EQ(::system(("mkdir -p '" + home + "'").c_str()), 0);
    testing::WriteFile(home + "/state.json", body);
  }

  // Grants codex alone, for one repository path and one API, so a question about another agent,
  // path or API has to come out false.
  std::string Grant(const std::string& apiURL, const std::string& repoPath) {
    return fmt::format(R"({{"version":1,"api":"{}","grants":[{{"scope":"repository","api":"{}","repo":"{}",)"
                       R"("agents":["codex"],"approvedAt":"2026-01-02T03:04:05Z"}}]}})",
                       apiURL, apiURL, repoPath);
  }

  // The command name goes first and the directory last; an empty dir passes no argument at all.
  testing::Outcome Ask(std::vector<std::string> args, const std::string& dir = "") {
    args.insert(args.begin(), "has-permission");
    if (!dir.empty()) args.push_back(dir);
    return Run(args);
  }

  // The profile's watcher consent, given for the token.
  void LegacyConsent(const std::string& token, const std::string& extra) {
    // The directory name is the hash of API, a NUL byte and profile. The NUL is built with an
    // explicit length because a "\0" literal would be taken as an empty string.
    std::string dir = env.ConfigDir() + "/watch/" + base::Sha256Hex(api + std::string(1, '\0') + "default");
    ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
    // account_key is the hash of the token, which ties the consent to one login. The text in extra
    // lands just before the closing brace, so it must start with a comma.
    testing::WriteFile(dir + "/config.json",
                       fmt::format(R"({{"version":1,"api_url":"{}","profile":"default","account_key":"{}",)"
                                   R"("consented_at":"2026-01-01T00:00:00Z"{}}})",
                                   api, base::Sha256Hex(token), extra));
  }

  testing::TempDir work;
  std::string repo, linked, identity, home;
};

// Walks the installer branch from a plain grant through agent, profile, routing and uninstallation
// to broken state. Each change to the checkout or the state directory is undone before the next
// step that would be affected by it.
TEST_F(HasPermissionTest, InstallerApproval) {
  InstallerState(Grant(api, repo));
  auto yes = Ask({}, repo + "/sub");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "true\n");
  auto json = Ask({"--json"}, repo);
  EXPECT_EQ(json.out, fmt::format(R"({{"approved":true,"repository":"{}","repository_id":"{}","api_url":"{}",)"
                                  R"("agent":"codex","source":"installer"}})"
                                  "\n",
                                  repo, identity, api));
  // The grant names the main checkout only.
  EXPECT_EQ(Ask({}, linked).out, "false\n");
  // Another agent has no grant; an unknown one is refused.
  EXPECT_EQ(Ask({"--agent", "claude"}, repo).out, "false\n");
  {
    // Inside Claude Code the agent defaults to claude.
    env.Set("CLAUDECODE", "1");
    // A new command tree is needed, since the default agent is chosen while the command is built.
    auto tree = newRootCommand(env.Env(), &app);
    EXPECT_EQ(testing::ExecuteRoot(*tree, {"has-permission", repo}, env).out, "false\n");
    env.Set("CLAUDECODE", std::nullopt);
  }
  auto unknown = Ask({"--agent", "other"}, repo);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "agent must be codex or claude\n");
  EXPECT_EQ(unknown.out, "");

  // An explicit profile selects the watcher consent, unless the manager
  // home is named.
  EXPECT_EQ(Ask({"--profile", "default"}, repo).out, "false\n");
  // Succeeds with an unknown agent because the watcher branch never looks at it.
  EXPECT_EQ(Ask({"--profile", "default", "--agent", "other"}, repo).status, 0);
  EXPECT_EQ(Ask({"--profile", "default", "--manager-home", home}, repo).out, "true\n");

  // A checkout's .velmor.env moves the service, and the grant with it.
  testing::WriteFile(repo + "/.velmor.env", "# routed\nVELMOR_API_URL='https://other.example/api'\n");
  auto routed = Ask({"--json"}, repo);
  EXPECT_NE(routed.out.find(R"("approved":false)"), std::string::npos) << routed.out;
  EXPECT_NE(routed.out.find(R"("api_url":"https://other.example/api")"), std::string::npos) << routed.out;
  EXPECT_EQ(Ask({"--api-url", api}, repo).out, "true\n");  // the flag wins
  // Mode 0620 lets the group write, which turns the file from a source of settings into an error.
  ASSERT_EQ(::chmod((repo + "/.velmor.env").c_str(), 0620), 0);
  auto writable = Ask({}, repo);
  EXPECT_EQ(writable.status, 1);
  EXPECT_EQ(writable.err, "invalid .velmor.env: expected a regular file of at most 64 KiB; " + repo +
                              "/.velmor.env is writable by its group or others\n");
  ASSERT_EQ(::unlink((repo + "/.velmor.env").c_str()), 0);
  // A cloned repository's own file may not pick the account.
  testing::WriteFile(repo + "/.velmor.env", "VELMOR_TOKEN=stranger\n");
  // Staging is enough to make the file tracked; no commit is needed.
  Git(repo, {"add", ".velmor.env"});
  auto tracked = Ask({}, repo);
  EXPECT_EQ(tracked.status, 1);
  EXPECT_EQ(tracked.err, "invalid .velmor.env: " + repo + "/.velmor.env is tracked by Git and cannot set VELMOR_TOKEN\n");
  // Without -f Git refuses to remove a file whose staged content is not in the last commit.
  Git(repo, {"rm", "-q", "-f", ".velmor.env"});

  // The grant is still in place; the marker file alone turns the answer to false.
  testing::WriteFile(home + "/uninstalling.json", "{}");
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  ASSERT_EQ(::unlink((home + "/uninstalling.json").c_str()), 0);

  // The body has no API and no grants, yet the version is what gets reported, as it is checked
  // first.
  InstallerState(R"({"version":2})");
  auto version = Ask({}, repo);
  EXPECT_EQ(version.err, "unsupported installer state version\n");
  auto missing = Ask({"--manager-home", home + "/nowhere"}, repo);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("read installer approval: ")) << missing.err;
}

// Covers the watcher consent, with no installer state present, so that the command falls through
// to it.
TEST_F(HasPermissionTest, LegacyWatcherConsent) {
  // No installer state and no consent: false.
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  Store("default", {.Token = standin::kDefaultToken});
  // A consent by directory covers the named checkout and what lies below it, but not the linked
  // worktree.
  LegacyConsent(standin::kDefaultToken, fmt::format(R"(,"directories":["{}"])", repo));
  EXPECT_EQ(Ask({}, repo + "/sub").out, "true\n");
  EXPECT_EQ(Ask({"--json"}, repo).out,
            fmt::format(R"({{"approved":true,"repository":"{}","repository_id":"{}"}})"
                        "\n",
                        repo, identity));
  EXPECT_EQ(Ask({}, linked).out, "false\n");
  // A consent by repository identity covers the linked worktree too, since both checkouts share
  // it.
  LegacyConsent(standin::kDefaultToken, fmt::format(R"(,"repository_ids":["{}"])", identity));
  EXPECT_EQ(Ask({}, linked).out, "true\n");
  // A consent given for another login does not count.
  Store("default", {.Token = "another-token"});
  EXPECT_EQ(Ask({}, linked).out, "false\n");

  // The anonymous review token counts only with an explicit consent.
  ASSERT_TRUE(store.RemoveAuth(base::Context::Background(), ferrowick::AuthKey(api, "default")));
  const std::string anon = std::string(build::kAnonymousTokenPrefix) + std::string(43, 'A');
  std::string dir = env.ConfigDir() + "/watch/" + base::Sha256Hex(api + std::string(1, '\0') + "default");
  ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
  testing::WriteFile(dir + "/anonymous.json",
                     fmt::format(R"({{"API":"{}","Profile":"default","Token":"{}"}})", api, anon));
  LegacyConsent(anon, R"(,"all_repositories":true)");
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  LegacyConsent(anon, R"(,"all_repositories":true,"explicit_consent":true)");
  EXPECT_EQ(Ask({}, repo).out, "true\n");
  // A state file naming another profile is an error, not a false, and prints no decision.
  testing::WriteFile(dir + "/anonymous.json",
                     fmt::format(R"({{"API":"{}","Profile":"other","Token":"{}"}})", api, anon));
  auto invalid = Ask({}, repo);
  EXPECT_EQ(invalid.err, "invalid anonymous review state\n");
  EXPECT_EQ(invalid.out, "");
}

// Each question here fails, and where output is checked it is empty, so a caller cannot mistake a
// failure for a decision.
TEST_F(HasPermissionTest, OutsideGitAndManagedGiveNoAnswer) {
  testing::TempDir plain;
  auto outside = Ask({}, plain.path());
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.err.starts_with("resolve Git worktree ")) << outside.err;
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(Ask({"a", "b"}).err, "accepts at most 1 arg(s), received 2\n");
  EXPECT_EQ(Ask({"--managed", "--agent", "x"}, repo).err, "agent must be codex or claude\n");
  auto managed = Ask({"--managed"}, repo);
  EXPECT_EQ(managed.status, 1);
  EXPECT_EQ(managed.out, "");
}

// Both checkouts report the same main checkout, but only linked is in Directories, so only that
// entry counts as granted. Results keep the order of the input.
TEST_F(HasPermissionTest, SetupRepositoriesNameTheMainCheckout) {
  watch::Config cfg;
  cfg.Directories = {linked};
  auto got = setupRepositories(base::Context::Background(), base::Environment::Process(), {linked, repo}, cfg);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MainCheckout, repo);
  EXPECT_EQ((*got)[0].Checkout, linked);
  EXPECT_TRUE((*got)[0].AlreadyGranted);
  EXPECT_EQ((*got)[1].MainCheckout, repo);
  EXPECT_FALSE((*got)[1].AlreadyGranted);
  testing::TempDir plain;
  // One directory outside Git fails the whole call rather than being left out of the result.
  EXPECT_FALSE(setupRepositories(base::Context::Background(), base::Environment::Process(), {plain.path()}, cfg));
}

}  // namespace
}  // namespace velmor::cmd
