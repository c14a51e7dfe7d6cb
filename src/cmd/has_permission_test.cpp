/*
 * Checks how upload consent is decided for a Git checkout, from installer grants or the profile's
 * watcher consent, and how a .velmor.env file redirects that decision. The command cases build a
 * real repository with a linked worktree, write the state files by hand and run has-permission
 * through Ask. The other cases call the parsing, lookup and consent functions directly. Within a
 * case the steps depend on order: a state file stays in force until a later step overwrites or
 * unlinks it.
 */
#include "cmd/has_permission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/accounts_fixture.h"
#include "cmd/agent_hook_state.h"
#include "cmd/consent.h"
#include "cmd/watch_env.h"
#include "paths/paths.h"
#include "watch/config.h"
#include "watch/git.h"

namespace velmor::cmd {
namespace {

// Runs git in dir without any GIT_ variable of ours.
void Git(const std::string& dir, std::vector<std::string> args) {
  // Identity and default branch are passed with -c, so commits work on a machine without a Git
  // configuration and the result does not depend on the user's own.
  base::Command c;
  c.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test", "-c", "init.defaultBranch=main"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // An inherited GIT_DIR or GIT_WORK_TREE would point git at another repository despite -C, so
  // these variables are filtered out while PATH and the rest are kept.
  for (const auto& kv : base::CurrentEnvironment()) {
    if (!kv.starts_with("GIT_")) c.env.push_back(kv);
  }
  auto r = base::Run(base::Context::Background(), c);
  // A fatal assertion in a helper only leaves the helper: the test is marked failed, but the
  // caller goes on to its next step.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << base::Join(args, " ");
}

// The temporary directory may itself lie behind a symbolic link, while the expected output holds
// resolved paths. On failure the unresolved path is returned and the test is marked failed.
std::string Real(const std::string& p) {
  auto r = watch::resolveLinks(p);
  EXPECT_TRUE(r);
  return r ? *r : p;
}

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
    // The worktree added below needs a commit to check out, so this has to come first.
    Git(repo, {"commit", "-q", "-m", "one"});
    linked = Real(work.path()) + "/linked";
    Git(repo, {"worktree", "add", "-q", linked});
    // The linked worktree shares this Git directory with the main checkout, which makes it the
    // repository's identity: two checkout paths, one repository_id.
    identity = Real(repo + "/.git");
    // This is the manager home that is used when --manager-home is not given, which is why
    // InstallerState takes effect without the flag.
    home = env.Home() + "/.local/share/velmor-node";
  }

  void InstallerState(const std::string& body) {
    ASSERT_EQ(::system(("mkdir -p '" + home + "'").c_str()), 0);
    testing::WriteFile(home + "/state.json", body);
  }

  // The grant lists codex only, so the same state must answer false for claude. Doubled braces are
  // fmt escapes for single ones in the JSON.
  std::string Grant(const std::string& apiURL, const std::string& repoPath) {
    return fmt::format(R"({{"version":1,"api":"{}","grants":[{{"scope":"repository","api":"{}","repo":"{}",)"
                       R"("agents":["codex"],"approvedAt":"2026-01-02T03:04:05Z"}}]}})",
                       apiURL, apiURL, repoPath);
  }

  // The directory goes last as the positional argument; when it is empty, none is passed and args
  // can carry positionals of their own.
  testing::Outcome Ask(std::vector<std::string> args, const std::string& dir = "") {
    args.insert(args.begin(), "has-permission");
    if (!dir.empty()) args.push_back(dir);
    return Run(args);
  }

  // The profile's watcher consent, given for the token.
  void LegacyConsent(const std::string& token, const std::string& extra) {
    // The directory name hashes the API URL, a NUL byte and the profile name. The NUL is built
    // with std::string(1, '\0') because a "\0" literal would be appended as an empty string and
    // change the hash.
    std::string dir = env.ConfigDir() + "/watch/" + base::Sha256Hex(api + std::string(1, '\0') + "default");
    ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
    // The account_key is the hash of the token, which binds the consent to one login. The extra
    // text is pasted in as raw JSON after the last field, so it must be empty or start with a
    // comma.
    testing::WriteFile(dir + "/config.json",
                       fmt::format(R"({{"version":1,"api_url":"{}","profile":"default","account_key":"{}",)"
                                   R"("consented_at":"2026-01-01T00:00:00Z"{}}})",
                                   api, base::Sha256Hex(token), extra));
  }

  testing::TempDir work;
  std::string repo, linked, identity, home;
};

TEST_F(HasPermissionTest, InstallerApproval) {
  InstallerState(Grant(api, repo));
  // The question is asked from a subdirectory, while the grant names the top of the checkout; the
  // command has to resolve the worktree first for the two to match.
  auto yes = Ask({}, repo + "/sub");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "true\n");
  auto json = Ask({"--json"}, repo);
  // The output is compared as one string, so field order and the final newline are part of what is
  // checked. The agent is codex although no --agent was given.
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
    auto tree = newRootCommand(env.Env(), &app);
    EXPECT_EQ(testing::ExecuteRoot(*tree, {"has-permission", repo}, env).out, "false\n");
    // The variable is removed again so that the steps below are back to the codex default.
    env.Set("CLAUDECODE", std::nullopt);
  }
  auto unknown = Ask({"--agent", "other"}, repo);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "agent must be codex or claude\n");
  // Standard output stays empty on an error, so a script reading it cannot mistake a failure for
  // an answer of true or false.
  EXPECT_EQ(unknown.out, "");

  // An explicit profile selects the watcher consent, unless the manager
  // home is named.
  EXPECT_EQ(Ask({"--profile", "default"}, repo).out, "false\n");
  // The watcher consent is not given per agent, so the name that was refused above is not checked
  // on this path and the command succeeds.
  EXPECT_EQ(Ask({"--profile", "default", "--agent", "other"}, repo).status, 0);
  EXPECT_EQ(Ask({"--profile", "default", "--manager-home", home}, repo).out, "true\n");

  // A checkout's .velmor.env moves the service, and the grant with it.
  testing::WriteFile(repo + "/.velmor.env", "# routed\nVELMOR_API_URL='https://other.example/api'\n");
  auto routed = Ask({"--json"}, repo);
  EXPECT_NE(routed.out.find(R"("approved":false)"), std::string::npos) << routed.out;
  EXPECT_NE(routed.out.find(R"("api_url":"https://other.example/api")"), std::string::npos) << routed.out;
  EXPECT_EQ(Ask({"--api-url", api}, repo).out, "true\n");  // the flag wins
  // Mode 0620 adds write permission for the group. The content was accepted a moment ago, so the
  // refusal comes from the mode alone, even though the message speaks of file type and size.
  ASSERT_EQ(::chmod((repo + "/.velmor.env").c_str(), 0620), 0);
  auto writable = Ask({}, repo);
  EXPECT_EQ(writable.status, 1);
  EXPECT_EQ(writable.err, "invalid .velmor.env: expected a regular file of at most 64 KiB\n");
  ASSERT_EQ(::unlink((repo + "/.velmor.env").c_str()), 0);

  // The grant is still in state.json; with this file beside it the answer becomes a plain false,
  // not an error.
  testing::WriteFile(home + "/uninstalling.json", "{}");
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  ASSERT_EQ(::unlink((home + "/uninstalling.json").c_str()), 0);

  // An unknown state version is an error rather than false, and so is a manager home that was
  // named but does not exist. An absent default home, by contrast, just means no approval, as
  // LegacyWatcherConsent shows.
  InstallerState(R"({"version":2})");
  auto version = Ask({}, repo);
  EXPECT_EQ(version.err, "unsupported installer state version\n");
  auto missing = Ask({"--manager-home", home + "/nowhere"}, repo);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("read installer approval: ")) << missing.err;
}

TEST_F(HasPermissionTest, LegacyWatcherConsent) {
  // No installer state and no consent: false.
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  Store("default", {.Token = standin::kDefaultToken});
  // The login stored just before carries the same token, so its hash equals the account_key.
  // Consent by directory covers the checkout and what lies below it, but not the linked worktree,
  // which has another path.
  LegacyConsent(standin::kDefaultToken, fmt::format(R"(,"directories":["{}"])", repo));
  EXPECT_EQ(Ask({}, repo + "/sub").out, "true\n");
  EXPECT_EQ(Ask({"--json"}, repo).out,
            fmt::format(R"({{"approved":true,"repository":"{}","repository_id":"{}"}})"
                        "\n",
                        repo, identity));
  EXPECT_EQ(Ask({}, linked).out, "false\n");
  // This rewrites the whole file, so the directory list is gone. Consent by repository identity
  // covers the linked worktree too, as both checkouts share one Git directory.
  LegacyConsent(standin::kDefaultToken, fmt::format(R"(,"repository_ids":["{}"])", identity));
  EXPECT_EQ(Ask({}, linked).out, "true\n");
  // A consent given for another login does not count.
  Store("default", {.Token = "another-token"});
  EXPECT_EQ(Ask({}, linked).out, "false\n");

  // The anonymous review token counts only with an explicit consent.
  ASSERT_TRUE(store.RemoveAuth(base::Context::Background(), ferrowick::AuthKey(api, "default")));
  // The stored login was removed just above because a login is taken before the anonymous token;
  // with it in place, anonymous.json would not be consulted.
  const std::string anon = std::string(build::kAnonymousTokenPrefix) + std::string(43, 'A');
  std::string dir = env.ConfigDir() + "/watch/" + base::Sha256Hex(api + std::string(1, '\0') + "default");
  ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
  testing::WriteFile(dir + "/anonymous.json",
                     fmt::format(R"({{"API":"{}","Profile":"default","Token":"{}"}})", api, anon));
  // The consent matches the token's hash and covers all repositories, yet the answer is false
  // until explicit_consent is added. The login's consent above needed no such field.
  LegacyConsent(anon, R"(,"all_repositories":true)");
  EXPECT_EQ(Ask({}, repo).out, "false\n");
  LegacyConsent(anon, R"(,"all_repositories":true,"explicit_consent":true)");
  EXPECT_EQ(Ask({}, repo).out, "true\n");
  // The consent from the last step still stands; only the profile in the token record differs.
  // That is reported as an error instead of falling back to false.
  testing::WriteFile(dir + "/anonymous.json",
                     fmt::format(R"({{"API":"{}","Profile":"other","Token":"{}"}})", api, anon));
  auto invalid = Ask({}, repo);
  EXPECT_EQ(invalid.err, "invalid anonymous review state\n");
  EXPECT_EQ(invalid.out, "");
}

TEST_F(HasPermissionTest, OutsideGitAndManagedGiveNoAnswer) {
  // This relies on the temporary directory not lying inside some Git worktree, since the lookup
  // would then succeed.
  testing::TempDir plain;
  auto outside = Ask({}, plain.path());
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.err.starts_with("resolve Git worktree ")) << outside.err;
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(Ask({"a", "b"}).err, "accepts at most 1 arg(s), received 2\n");
  // A bad agent name is reported with --managed as well. For the valid call below, only the status
  // and the empty output are checked, not the message.
  EXPECT_EQ(Ask({"--managed", "--agent", "x"}, repo).err, "agent must be codex or claude\n");
  auto managed = Ask({"--managed"}, repo);
  EXPECT_EQ(managed.status, 1);
  EXPECT_EQ(managed.out, "");
}

TEST_F(HasPermissionTest, SetupRepositoriesNameTheMainCheckout) {
  watch::Config cfg;
  // The consent names the linked worktree alone. Both inputs map to the same main checkout, but
  // AlreadyGranted follows the path that was asked about, so linked is granted and repo is not.
  // Results keep the input order.
  cfg.Directories = {linked};
  auto got = setupRepositories(base::Context::Background(), {linked, repo}, cfg);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MainCheckout, repo);
  EXPECT_EQ((*got)[0].Checkout, linked);
  EXPECT_TRUE((*got)[0].AlreadyGranted);
  EXPECT_EQ((*got)[1].MainCheckout, repo);
  EXPECT_FALSE((*got)[1].AlreadyGranted);
  testing::TempDir plain;
  // A directory outside Git makes the call fail instead of being left out of the result.
  EXPECT_FALSE(setupRepositories(base::Context::Background(), {plain.path()}, cfg));
}

TEST(WatchEnvironment, ParsesLiteralAssignmentsOnly) {
  struct Case {
    std::string text;
    std::string err;
    watchEnvironment want;
  };
  const Case cases[] = {
      {"\n# c\n  VELMOR_PROFILE = work \r\nVELMOR_TOKEN=\nVELMOR_CONFIG_DIR=\"/x y\"\n", "",
       {{"VELMOR_PROFILE", "work"}, {"VELMOR_TOKEN", ""}, {"VELMOR_CONFIG_DIR", "/x y"}}},
      {"VELMOR_API_URL='$HOME'", "", {{"VELMOR_API_URL", "$HOME"}}},
      {"VELMOR_PROFILE", "invalid .velmor.env assignment on line 1", {}},
      {"\nexport VELMOR_TOKEN=x", "unsupported .velmor.env key on line 2", {}},
      {"HOME=/", "unsupported .velmor.env key on line 1", {}},
      {"VELMOR_TOKEN=a\nVELMOR_TOKEN=b", "duplicate .velmor.env key on line 2", {}},
      {"VELMOR_TOKEN=\"a", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN='", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN=a\rb", "invalid .velmor.env value on line 1", {}},
      {"VELMOR_API_URL=", "VELMOR_API_URL cannot be empty in .velmor.env", {}},
      {"VELMOR_CONFIG_DIR=rel", "VELMOR_CONFIG_DIR must be absolute in .velmor.env", {}},
      {std::string(65537, '#'), ".velmor.env exceeds 64 KiB", {}},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, or a failure in the oversized case would
    // print all 65537.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = parseWatchEnvironment(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(WatchEnvironment, ACheckoutsFileWinsOverTheInheritedEnvironment) {
  testing::TempDir d;
  const std::string checkout = Real(d.path());
  const auto inherited = base::Environment::FromEntries(
      {"HOME=/home/u", "VELMOR_CONFIG_DIR=/inherited", "VELMOR_TOKEN=inherited", "VELMOR_API_URL=https://a.example"});
  // The file is read again on each call, so the same lambda gives the state before and after the
  // file is written.
  auto routed = [&] {
    auto file = directoryWatchEnvironment(checkout);
    EXPECT_TRUE(file) << file.error().message();
    return inherited.Overlay(file ? *file : watchEnvironment{});
  };
  // Without a file the inherited values stand.
  EXPECT_EQ(paths::ConfigRoot(routed()).value(), "/inherited");

  testing::WriteFile(checkout + "/.velmor.env", "VELMOR_CONFIG_DIR=/routed/config\nVELMOR_TOKEN=\n");
  const base::Environment env = routed();
  // The configuration root follows the file, like every other key in it.
  EXPECT_EQ(paths::ConfigRoot(env).value(), "/routed/config");
  // An empty value in the file clears the inherited one.
  EXPECT_EQ(env.Lookup("VELMOR_TOKEN"), "");
  // Keys the file leaves out are inherited.
  EXPECT_EQ(env.Get("VELMOR_API_URL"), "https://a.example");
}

TEST(WatchEnvironment, TakesOnlyTheUsersOwnRegularFileFromTheNearestAncestor) {
  testing::TempDir d;
  const std::string top = Real(d.path());
  ASSERT_EQ(::system(("mkdir -p '" + top + "/a/b/c'").c_str()), 0);
  // Finding no file up to the top is a normal, empty result. The check assumes that no directory
  // above the temporary one holds such a file.
  EXPECT_TRUE(directoryWatchEnvironment(top + "/a/b/c")->empty());
  testing::WriteFile(top + "/a/.velmor.env", "VELMOR_PROFILE=outer\n");
  EXPECT_EQ(directoryWatchEnvironment(top + "/a/b/c")->at("VELMOR_PROFILE"), "outer");
  testing::WriteFile(top + "/a/b/.velmor.env", "VELMOR_PROFILE=inner\n");
  EXPECT_EQ(directoryWatchEnvironment(top + "/a/b/c")->at("VELMOR_PROFILE"), "inner");

  const std::string refused = "invalid .velmor.env: expected a regular file of at most 64 KiB";
  // The valid file in a/b stays in place throughout. A bad entry in the nearer a/b/c must
  // therefore end the search with an error, not be skipped in favour of the parent's file. Each
  // entry is removed before the next, since mkdir, symlink and mkfifo fail on an existing path.
  auto refusedAt = [&](const std::string& why) {
    SCOPED_TRACE(why);
    auto got = directoryWatchEnvironment(top + "/a/b/c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), refused);
  };
  ASSERT_EQ(::mkdir((top + "/a/b/c/.velmor.env").c_str(), 0700), 0);
  refusedAt("a directory");
  ASSERT_EQ(::rmdir((top + "/a/b/c/.velmor.env").c_str()), 0);
  // The link points to a regular file that was accepted earlier, so only its being a link can
  // cause the refusal.
  ASSERT_EQ(::symlink((top + "/a/.velmor.env").c_str(), (top + "/a/b/c/.velmor.env").c_str()), 0);
  refusedAt("a link");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that opened it
  // that way would hang the test here.
  ASSERT_EQ(::mkfifo((top + "/a/b/c/.velmor.env").c_str(), 0600), 0);
  refusedAt("a FIFO, without waiting for a writer");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  testing::WriteFile(top + "/a/b/c/.velmor.env", "VELMOR_PROFILE=x\n", 0602);
  refusedAt("writable by others");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  testing::WriteFile(top + "/a/b/c/.velmor.env", std::string(65537, '#'), 0600);
  refusedAt("too large");
}

TEST(AgentHookState, EndpointAndConsentFromTheInstallerGrants) {
  auto [def, ok] = agentHookAPI("", "", "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(def, build::kDefaultAPIURL);
  // The first non-empty argument wins, and every trailing slash is dropped from it, not just one.
  // The second value of the pair turns false for a URL such as the ftp one below.
  EXPECT_EQ(agentHookAPI("https://f.example/api//", "https://e.example", "https://s.example").first,
            "https://f.example/api");
  EXPECT_EQ(agentHookAPI("", "https://e.example", "https://s.example").first, "https://e.example");
  EXPECT_FALSE(agentHookAPI("", "", "ftp://s.example").second);

  agentHookState st;
  base::Time t = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  st.Grants = {{"global", "https://other.example/api", "", {}, t},
               {"repository", "https://svc.example/api", "/src/app", {"codex"}, t},
               {"repository", "https://svc.example/api", "/src/lib", {"claude"}, t}};
  // With no repository given, the directories of all matching grants are collected. Only /src/app
  // remains: /src/lib is granted to claude, and the global grant belongs to another service.
  auto any = agentHookConsent("https://svc.example/api", "codex", "", st);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->Directories, std::vector<std::string>{"/src/app"});
  EXPECT_EQ(any->Profile, "node-codex");
  EXPECT_TRUE(any->ExplicitConsent);
  EXPECT_FALSE(any->AllRepositories);
  EXPECT_TRUE(agentHookConsent("https://svc.example/api", "codex", "/src/app", st));
  auto other = agentHookConsent("https://svc.example/api", "codex", "/src/other", st);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "upload approval is required for this service; run the installer’s onboard command");
  // The global grant has an empty agent list and no path, so it admits claude for any directory,
  // but only on its own service.
  auto global = agentHookConsent("https://other.example/api", "claude", "/anything", st);
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->AllRepositories);
  // The codex grant for this service is still in the state and the service matches the managed
  // one, so the refusal comes from the agent list: managed policy overrides a grant.
  st.Managed = agentHookManaged{{"claude"}};
  st.API = "https://svc.example/api";
  EXPECT_EQ(agentHookConsent("https://svc.example/api", "codex", "", st).error().message(),
            "agent or service is outside managed Velmor policy");
}

}  // namespace
}  // namespace velmor::cmd
