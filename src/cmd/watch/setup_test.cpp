// Setup and the repository commands run in this process against the
// stand-in, for a scratch user: the approval they write, the handlers
// they install into the agents' settings, the browser approval and what
// ends it when the login or the approval changes meanwhile.
#include "cmd/watch/setup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "cmd/accounts/accounts_fixture.h"
#include "cmd/settled.h"
#include "cmd/watch/background_watch.h"
#include "cmd/watch/prepare_watch.h"
#include "ferrowick/response_error.h"
#include "hooks/hook_file.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "standin/setup.h"
#include "support/child_body.h"
#include "support/git_repo.h"
#include "watch/config_json.h"
#include "watch/installation_id.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace setup_test {

using namespace std::chrono_literals;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Pins the command line character by character, because setup later finds its own handlers by this
// text. The API URL and the profile both contain a quote and the state has a space, so a value
// left unquoted would show up as a difference.
TEST(WatchHookCommand, QuotedAbsoluteAndTheGlobalCommandForARuntime) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string api = "http://127.0.0.1:9/a'pi";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string invokedAs;
    std::string want;
  };
  // Computes the expected consent directory from the same environment, API URL and profile as the
  // case, so the test does not fix that directory's layout.
  const auto consentDir = [&](const std::vector<std::string>& e) {
    return watch::consentPaths(base::Environment::FromEntries(e), api, "it's").value().dir;
  };
  const std::vector<std::string> runtimeEnv = {"HOME=/home/u", "VELMOR_CONFIG_DIR=/cfg dir"};
  // The cases cover no root, a relative root that must come out under the working directory, an
  // empty root that must add no prefix, and an executable path inside a versions directory. That
  // last one must name the global command, swap '/s t' for the consent directory and end in
  // --dispatch.
  const std::vector<Case> cases = {
      {"plain", {"HOME=/home/u"}, "/opt/it's/velmor",
       "'/opt/it'\"'\"'s/velmor' --profile 'it'\"'\"'s' --api-url 'http://127.0.0.1:9/a'\"'\"'pi' watch hook --state "
       "'/s t'"},
      {"relative root", {"HOME=/home/u", "VELMOR_CONFIG_DIR=cfg"}, "/opt/velmor",
       "env VELMOR_CONFIG_DIR='" + std::string(cwd) +
           "/cfg' '/opt/velmor' --profile 'it'\"'\"'s' --api-url 'http://127.0.0.1:9/a'\"'\"'pi' watch hook --state "
           "'/s t'"},
      {"empty root", {"HOME=/home/u", "VELMOR_CONFIG_DIR="}, "/opt/velmor",
       "'/opt/velmor' --profile 'it'\"'\"'s' --api-url 'http://127.0.0.1:9/a'\"'\"'pi' watch hook --state '/s t'"},
      {"runtime", runtimeEnv, "/home/u/.local/share/velmor/versions/2026.1.2.3/velmor",
       "env VELMOR_CONFIG_DIR='/cfg dir' '/home/u/.local/bin/velmor' --profile 'it'\"'\"'s' --api-url "
       "'http://127.0.0.1:9/a'\"'\"'pi' watch hook --state '" +
           consentDir(runtimeEnv) + "' --dispatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This setting is shared by the whole process, so each case sets its own and the test clears
    // it after the loop; otherwise later tests would see the last case's path.
    runtimeversion::setInvokedAs(c.invokedAs);
    auto line = watchHookCommand(base::Environment::FromEntries(c.env), api, "it's", "/s t");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.want);
  }
  runtimeversion::setInvokedAs("");
  // The fallback prints an empty JSON object when the command fails, and its error output is
  // dropped, so the agent has only JSON to parse.
  EXPECT_EQ(installedHookLine("'x' watch hook", "it's"),
            "'x' watch hook --agent 'it'\"'\"'s' 2>/dev/null || printf '{}'");
}

TEST(CodexDesktopSession, TrimmedAndInAnyCase) {
  // "Codex" and the spelling with two inner spaces must fail: only the outer whitespace and the
  // letter case are forgiven.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Codex Desktop", true}, {"  codex desktop\n", true}, {"CODEX DESKTOP", true},
      {"Codex", false},        {"Codex  Desktop", false},   {"", false}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(codexDesktopSession(base::Environment::FromEntries({"CODEX_INTERNAL_ORIGINATOR_OVERRIDE=" + value})),
              want)
        << value;
  }
  // A variable that is absent altogether must behave like the empty value above.
  EXPECT_FALSE(codexDesktopSession(base::Environment::FromEntries({})));
}

// The platform opener: a browser that loads the stand-in's approval page
// once the test opens its gate, and goes where that page's script sends
// it (curl runs no script).
constexpr const char* kGatedBrowser = R"(#!/bin/sh
touch "$BROWSER_GATE/opened"
while [ ! -e "$BROWSER_GATE/go" ]; do sleep 0.02; done
curl -s -o /dev/null "${1%%#*}"
grant=${1##*#grant=}
origin=${1%%/cli/setup*}
exec curl -s -L -o /dev/null "$origin/cli/setup/decide?grant=$grant"
)";

class SetupTest : public accounts_fixture::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Real time: the browser's decision has to beat the 300 s expiry.
    app.Deps.Clock = application::dependencies::SystemClock();
    // Makes the test binary the program that the hook lines name. TearDown clears it again because
    // it is process-wide.
    runtimeversion::setInvokedAs(testing::TestExecutable());
    // xdg-open is the usual Linux command for opening a link, so a script of that name takes the
    // browser's place. It has to be executable, hence the mode 0700.
    testing::WriteFile(bin / "xdg-open", kGatedBrowser, 0700);
    env.Set("BROWSER_GATE", gate.path());
    // Each repository gets a commit, so that the commands meet an ordinary checkout and not an
    // empty one.
    for (auto* r : {&repo, &other}) {
      r->write("a.txt", "one\n");
      r->commitAll();
    }
    // Symbolic links are resolved because the tests compare these paths with what the commands
    // print and store; a temporary directory reached through a link would otherwise differ.
    root = std::filesystem::canonical(repo.root()).string();
    otherRoot = std::filesystem::canonical(other.root()).string();
    // The state directory and the consent file depend on the environment, API URL and profile, so
    // they are asked for here and not spelled out.
    auto where = watch::watchPaths(env.Env(), api, "default");
    ASSERT_TRUE(where);
    state = where->state;
    consentFile = where->consent;
  }
  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // A run of the command tree without taking over the process's
  // environment, so that two may overlap.
  testing::Outcome Exec(const std::vector<std::string>& args) {
    auto root = newRootCommand(env.Env(), &app);
    std::istringstream in;
    std::ostringstream out, err;
    root->SetIn(&in);
    root->SetOut(&out);
    root->SetErr(&err);
    auto st = root->ExecuteContext(base::Context::Background(), args);
    return {st ? 0 : 1, out.str(), st ? "" : st.error().message()};
  }

  // A failed read is recorded as a test failure, but a default Config still comes back, so the
  // comparisons after it may fail as well.
  watch::Config Config() {
    watch::Config cfg;
    EXPECT_TRUE(watch::Read(consentFile, cfg));
    return cfg;
  }
  std::string HookFile(const std::string& agent) { return hooks::HookFile(env.Home(), agent, env.Env()); }
  // Rebuilds the full line that setup should have installed, fallback included, and looks for it
  // in the agent's file. An error from the lookup counts as not installed.
  bool Installed(const std::string& agent) {
    auto line = watchHookCommand(env.Env(), api, "default", state);
    EXPECT_TRUE(line);
    return hooks::Installed(HookFile(agent), installedHookLine(*line, agent)).value_or(false);
  }
  // Gives an empty string when the file does not parse, which the callers' token checks then
  // catch.
  std::string AnonymousToken() {
    auto j = base::Parse(testing::ReadFile(state + "/anonymous.json"));
    return j ? (*j)["Token"].get<std::string>() : "";
  }
  // The browser script polls for this file, so creating it lets a waiting script go on, or one
  // started later pass straight through.
  void OpenGate() { testing::WriteFile(gate / "go", ""); }
  // Polls up to 1000 times at 10 ms, about ten seconds, for the file the script touches first.
  // Seeing it means that setup has reached the browser step and is waiting for the decision.
  void WaitOpened() {
    for (int i = 0; i < 1000 && !Exists(gate / "opened"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Exists(gate / "opened"));
  }

  testing::TempDir gate;
  testing::gitrepo::Repo repo, other;
  std::string root, otherRoot, state, consentFile;
};

// Follows one profile through four runs: a first approval, a repeat that must change nothing, a
// second repository with both agents, and the repair of a single missing handler. Each run builds
// on the files left by the one before, so their order matters.
TEST_F(SetupTest, AddWithYesApprovesInstallsAndRegisters) {
  auto first = Exec({"watch", "add", "--yes", root});
  ASSERT_EQ(first.status, 0) << first.err;
  // No watcher runs yet: the command that starts one is named.
  const std::string added = "Added " + root + " and enabled its linked worktrees.\nUploads begin once the watcher "
                            "runs; start it with: velmor --api-url '" + api + "' --profile 'default' watch managed\n";
  EXPECT_EQ(first.out,
            "Free Scrutin enabled. No account needed. Source code and agent review responses are uploaded to " + api +
                ". Deep review requires signing in.\nIntegration saved. In Codex, open /hooks and trust the Velmor "
                "CLI hooks. Use watch uninstall to remove the integration.\n" +
                added);
  const std::string token = AnonymousToken();
  ASSERT_TRUE(ferrowick::IsAnonymousToken(token));
  watch::Config cfg = Config();
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_TRUE(cfg.ExplicitConsent);
  EXPECT_TRUE(cfg.ActivationReporting);
  EXPECT_FALSE(cfg.AllRepositories);
  EXPECT_EQ(cfg.API, api);
  EXPECT_EQ(cfg.Profile, "default");
  // The consent is tied to the login by a digest of the token, not by the token itself; a
  // different token therefore no longer matches.
  EXPECT_EQ(cfg.AccountKey, sourcesnapshot::Digest(token));
  EXPECT_EQ(cfg.Directories, std::vector<std::string>{root});
  ASSERT_EQ(cfg.RepositoryIDs.size(), 1u);
  // The identity is the repository's .git directory, which git shares among linked worktrees, so
  // approving one checkout covers them too.
  EXPECT_EQ(cfg.RepositoryIDs[0], root + "/.git");
  // The file holds a JSON string, hence the quotes around the expected value.
  EXPECT_EQ(testing::ReadFile(state + "/installation-id.json"), "\"" + cfg.InstallationID + "\"");
  EXPECT_EQ(cfg.InstallationAttemptID.size(), 64u);
  EXPECT_TRUE(watch::ConsentValid(api, "default", token, cfg));
  EXPECT_TRUE(Installed("codex"));
  // Without --agent only codex is set up, and the other agent's file must not even be created.
  EXPECT_FALSE(Exists(HookFile("claude")));
  auto listed = watch::Repositories(base::Context::Background(), env.Env(), state, cfg);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, root);
  EXPECT_TRUE((*listed)[0].Explicit);

  // Approved and installed: nothing is asked or rewritten.
  auto again = Exec({"watch", "add", "--yes", root});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, added);
  // An unchanged approval time shows that the second run did not write the consent again, even
  // though --yes was given.
  EXPECT_EQ(Config().ConsentedAt, cfg.ConsentedAt);

  // A second repository and both agents: the directories add up, the
  // installation stays and the attempt is new.
  auto both = Exec({"watch", "add", "--yes", "--agent", "both", otherRoot + "/"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("Integration saved. Review Velmor's hooks in Codex (Review hooks or Settings > Hooks on "
                          "desktop, /hooks in the terminal) and Claude's /hooks, and approve any trust prompts "
                          "yourself. Use watch uninstall to remove the integration.\n"),
            std::string::npos)
      << both.out;
  watch::Config second = Config();
  // Approved directories accumulate in the order they were added, and the identities follow the
  // same order.
  EXPECT_EQ(second.Directories, (std::vector<std::string>{root, otherRoot}));
  EXPECT_EQ(second.RepositoryIDs, (std::vector<std::string>{root + "/.git", otherRoot + "/.git"}));
  EXPECT_EQ(second.InstallationID, cfg.InstallationID);
  EXPECT_NE(second.InstallationAttemptID, cfg.InstallationAttemptID);
  EXPECT_TRUE(Installed("codex"));
  EXPECT_TRUE(Installed("claude"));

  // Only a handler missing: setup installs it without asking, whatever
  // approval option was given, and keeps the approved directories.
  auto marker = watch::consentPaths(env.Env(), api, "default");
  // An empty command line with true as the last argument takes out the handlers that carry this
  // profile's marker, leaving the consent alone. That gives the state the next run has to repair.
  ASSERT_TRUE(hooks::Install(HookFile("claude"), "", hookOwnerMarker(marker->dir), true));
  auto reinstall = Exec({"watch", "add", "--browser", "--agent", "claude", root});
  ASSERT_EQ(reinstall.status, 0) << reinstall.err;
  // The script touches this file as soon as it starts, so its absence proves that --browser opened
  // nothing.
  EXPECT_FALSE(Exists(gate / "opened"));
  EXPECT_TRUE(Installed("claude"));
  EXPECT_EQ(Config().Directories, (std::vector<std::string>{root, otherRoot}));
}

// A listed path alone: enough for the background watcher, but `watch add`
// wants the repository's identity approved, and asks again.
TEST_F(SetupTest, AddWantsTheIdentityApprovedTheWatcherThePath) {
  ASSERT_EQ(Exec({"watch", "add", "--yes", root}).status, 0);
  watch::Config pathOnly = Config();
  // Directories still lists root, so only the identity is missing from an otherwise valid consent.
  pathOnly.RepositoryIDs.clear();
  ASSERT_TRUE(watch::Write(consentFile, pathOnly));

  // Built by hand, outside the command tree, so it needs its own settled context and streams. Its
  // name matters because the identity is demanded only of add, and it carries no --agent, so codex
  // is assumed.
  cli::Command managed("managed");
  managed.SetContext(withSettled(base::Context::Background(),
                                 Settled{.profile = "default", .apiURL = api, .app = app, .env = env.Env()}));
  std::istringstream in;
  std::ostringstream out;
  managed.SetIn(&in);
  managed.SetOut(&out);
  auto prepared = prepareWatch(managed, {root});
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Silence shows that the existing approval was accepted and no setup ran.
  EXPECT_EQ(out.str(), "");
  // The consent comes back as stored; the missing identity is not filled in on the way.
  EXPECT_TRUE(prepared->config.RepositoryIDs.empty());
  EXPECT_EQ(prepared->auth.Token, AnonymousToken());

  // Without --yes and without a terminal the new approval cannot be given, so the run ends with an
  // error instead of approving by itself.
  auto asked = Exec({"watch", "add", root});
  EXPECT_EQ(asked.status, 1);
  EXPECT_TRUE(asked.err.starts_with("setup requires approval: ")) << asked.err;
  ASSERT_EQ(Exec({"watch", "add", "--yes", root}).status, 0);
  EXPECT_EQ(Config().RepositoryIDs, std::vector<std::string>{root + "/.git"});
}

// Each case must fail before it leaves a trace: no output, no consent file, no codex hook and no
// checkout registry. The cases share one scratch user, so something written by an early case would
// also fail the later ones.
TEST_F(SetupTest, RefusalsBeforeAnythingIsAskedOrWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The last case puts a good repository before the home directory, which is not one. Nothing may
  // be kept for the first path, so all paths have to be checked before anything is written. Its
  // message is left open with an empty want.
  const std::vector<Case> cases = {
      {{"watch", "add", root},
       "setup requires approval: use --browser for a human decision, or run in an interactive terminal; agents must "
       "not supply --yes"},
      {{"watch", "add", "--no-browser", root},
       "setup requires approval: use --browser for a human decision, or run in an interactive terminal; agents must "
       "not supply --yes"},
      {{"watch", "add", "--yes", "--agent", "all", root}, "--agent must be codex, claude, or both"},
      {{"watch", "add", "--yes", root, env.Home()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Exec(c.args);
    EXPECT_EQ(r.status, 1);
    if (!c.want.empty()) {
      EXPECT_EQ(r.err, c.want);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(consentFile));
    EXPECT_FALSE(Exists(HookFile("codex")));
    EXPECT_FALSE(Exists(state + "/checkouts"));
  }
}

// Starts from a consent that is complete but carries the digest of another login. A new approval
// must replace it and list only root; keeping otherRoot would let one login's approval cover
// uploads under another.
TEST_F(SetupTest, AnotherLoginsApprovalIsNotCarriedOver) {
  watch::Config foreign{.ExplicitConsent = true,
                        .Version = 1,
                        .AccountKey = sourcesnapshot::Digest("someone else"),
                        .API = api,
                        .Profile = "default",
                        .Directories = {otherRoot},
                        .ConsentedAt = base::Time::Unix(1'700'000'000)};
  ASSERT_TRUE(watch::Write(consentFile, foreign));
  auto r = Exec({"watch", "add", "--yes", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Config().Directories, std::vector<std::string>{root});
}

// Uninstall is run without --agent after both agents were set up, so it has to look in both hook
// files and not just in the default one.
TEST_F(SetupTest, UninstallTakesOutEveryAgentsHandlerAndTheApproval) {
  ASSERT_TRUE(Exec({"watch", "add", "--yes", "--agent", "both", root}).status == 0);
  // Someone else's handler in the same file stays.
  ASSERT_TRUE(hooks::Install(HookFile("codex"), "other-tool --hook", "other-tool", false));
  auto r = Exec({"watch", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Velmor CLI hooks removed and upload consent revoked for this profile.\n");
  EXPECT_FALSE(Exists(consentFile));
  EXPECT_FALSE(Installed("codex"));
  EXPECT_FALSE(Installed("claude"));
  // Only the first word of the installed line is looked up, which is enough to show that the
  // foreign handler survived.
  EXPECT_TRUE(hooks::Installed(HookFile("codex"), "other-tool").value_or(false));
  // Nothing left to remove is no error.
  auto twice = Exec({"watch", "uninstall"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  // Uninstall acts on the whole profile, so a directory argument is refused.
  EXPECT_EQ(Exec({"watch", "uninstall", root}).status, 1);
}

// Removal must work before any setup has happened and for a path that does not exist.
TEST_F(SetupTest, RmNeedsNoApprovalAndTakesPathsOutsideGit) {
  // Neither directory exists, so the path can only be cleaned as text: /gone/../gone-too must be
  // reported as /gone-too.
  const std::string gone = env.Home() + "/gone/../gone-too";
  auto r = Exec({"watch", "rm", root, gone});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + root + " and its linked worktrees. Use watch add to enable the repository again.\n" +
                       "Removed " + env.Home() + "/gone-too and its linked worktrees. Use watch add to enable the "
                                                 "repository again.\n");
  // The removal is kept in the state directory and not in the consent, which is why it holds
  // although no consent file exists.
  EXPECT_TRUE(watch::RepositoryRemoved(base::Context::Background(), env.Env(), state, root));
  EXPECT_FALSE(Exists(consentFile));

  // add brings it back.
  ASSERT_EQ(Exec({"watch", "add", "--yes", root}).status, 0);
  EXPECT_FALSE(watch::RepositoryRemoved(base::Context::Background(), env.Env(), state, root));
}

// Runs the browser approval three times: cancelled, allowed without an account, and allowed with a
// sign-in. The gate is opened first, so the script never waits.
TEST_F(SetupTest, BrowserApprovalAndSignIn) {
  OpenGate();
  standin::SetConsentDecision(*srv, {.Decision = "cancel"});
  auto cancelled = Exec({"watch", "add", "--browser", root});
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_EQ(cancelled.err, "setup cancelled; no upload consent saved");
  // Cancelling must leave no consent behind, so the next run starts as a first-time setup.
  EXPECT_FALSE(Exists(consentFile));

  standin::SetConsentDecision(*srv, {.Decision = "allow"});
  auto anonymous = Exec({"watch", "add", "--browser", root});
  ASSERT_EQ(anonymous.status, 0) << anonymous.err;
  EXPECT_TRUE(anonymous.out.starts_with("Finish setup in your browser for profile default (" + api +
                                        ").\nWaiting for your choice; press Ctrl+C to cancel.\nFree Scrutin enabled."))
      << anonymous.out;
  EXPECT_TRUE(Config().ActivationReporting);  // the stand-in's answer

  // With a code in the answer the same approval also signs the user in, so the free-use notice
  // must disappear and a login must be stored.
  standin::SetConsentDecision(*srv, {.Decision = "allow", .WithCode = true});
  standin::SetActivationReporting(*srv, false, 2);
  auto signedIn = Exec({"watch", "add", "--browser", otherRoot});
  ASSERT_EQ(signedIn.status, 0) << signedIn.err;
  EXPECT_NE(signedIn.out.find("Signed in to Velmor using profile default.\n"), std::string::npos) << signedIn.out;
  EXPECT_EQ(signedIn.out.find("Free Scrutin"), std::string::npos);
  ferrowick::AuthLookup stored = Stored("default");
  ASSERT_TRUE(stored.found);
  EXPECT_EQ(stored.auth.RegistryHost, "registry.standin.test");
  EXPECT_EQ(standin::TokenAccount(*srv, stored.auth.Token), "acct_standin_default");
  watch::Config cfg = Config();
  // The consent must follow the new login's token. Were it still tied to the anonymous one, it
  // would stop being valid as soon as the sign-in was stored.
  EXPECT_EQ(cfg.AccountKey, sourcesnapshot::Digest(stored.auth.Token));
  EXPECT_FALSE(cfg.ActivationReporting);
  // Approved under the anonymous token this run started with.
  EXPECT_EQ(cfg.Directories, (std::vector<std::string>{root, otherRoot}));

}

// Setup must notice that the login or the approval changed between opening the browser and
// receiving the decision. Both halves hold a run at the gate, make the change, then let the
// browser answer; the waiting run must fail and write nothing.
TEST_F(SetupTest, ALoginOrAnotherSetupWhileTheBrowserIsOpenEndsIt) {
  // A login meanwhile.
  auto waiting = std::async(std::launch::async, [&] { return Exec({"watch", "add", "--browser", root}); });
  WaitOpened();
  // Stored only after WaitOpened, so the waiting run has already begun under the earlier login.
  // Stored sooner, it would simply be the login that run starts with.
  Store("default", {.Token = IssuedToken()});
  OpenGate();
  auto login = waiting.get();
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, "login changed during setup; run setup again");
  EXPECT_FALSE(Exists(consentFile));
  EXPECT_FALSE(Exists(HookFile("codex")));

  // A second setup meanwhile.
  ::unlink((gate / "go").c_str());
  ::unlink((gate / "opened").c_str());
  // The gate files were removed just before, since leftovers would let this browser through at
  // once and make WaitOpened return too early.
  waiting = std::async(std::launch::async, [&] { return Exec({"watch", "add", "--browser", root}); });
  WaitOpened();
  auto second = Exec({"watch", "add", "--yes", otherRoot});
  ASSERT_EQ(second.status, 0) << second.err;
  // Taken before the gate opens, so that a late write by the waiting run would show as a different
  // approval time or directory list.
  const watch::Config written = Config();
  OpenGate();
  auto first = waiting.get();
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "upload approval changed during setup; run setup again");
  EXPECT_EQ(Config().ConsentedAt, written.ConsentedAt);
  EXPECT_EQ(Config().Directories, std::vector<std::string>{otherRoot});
}

// Lists a live process's open descriptors through Linux's /proc as "number target", for example "0
// /dev/null". The order is that of text, which puts 0, 1 and 2 first while the numbers have one
// digit.
std::vector<std::string> fdTargets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path()).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// After `watch add`, the watcher a caller starts is on its own: a session
// of its own, input from the null device, output in an emptied watch.log,
// one absolute configuration root, and none of its starter's descriptors,
// so that whoever reads the starter's output to its end is not held up.
TEST_F(SetupTest, AWatcherStartedAfterAddHoldsNothingOfItsStarter) {
  ASSERT_EQ(Exec({"watch", "add", "--yes", root}).status, 0);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative root in the entries below is resolved against the working directory, so the test
  // moves to the scratch home, where "config" is the fixture's configuration root.
  ASSERT_EQ(::chdir(env.Home().c_str()), 0);
  std::vector<std::string> entries = env.Environment();
  // Two entries for one variable, the first pointing nowhere: the watcher must get only the last
  // one, made absolute.
  entries.push_back("VELMOR_CONFIG_DIR=/nonexistent/elsewhere");
  entries.push_back("VELMOR_CONFIG_DIR=config");  // the same root, relative
  entries.push_back("VELMOR_TEST_CHILD=managed-watcher");
  // Old content is put in the log so that finding it empty later proves it was truncated and not
  // just newly created.
  testing::WriteFile(state + "/watch.log", "the previous watcher's output\n");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);  // inheritable, as a hook's output is
  auto started = startManagedWatch(base::Context::Background(), base::Environment::FromEntries(entries),
                                   {.state = state, .workingDirectory = root, .api = api, .profile = "default"});
  ::close(out[1]);
  // The working directory is restored before the result is asserted, because a failed assertion
  // returns at once and would leave later tests in the wrong place.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(started) << started.error().message();

  struct pollfd p{.fd = out[0], .events = POLLIN};
  // This process has closed its write end, so the pipe reports its end only if the watcher did not
  // inherit a copy. If it had, poll would run out after five seconds and return 0.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(out[0], &byte, 1), 0);  // the end, not a wait
  ::close(out[0]);

  watch::watchProcess proc;
  ASSERT_TRUE(watch::Read(state + "/process.json", proc));
  const pid_t pid = static_cast<pid_t>(proc.pid);
  // A process whose session id equals its own pid leads that session, so it is detached from the
  // starter's terminal.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(testing::ReadFile(state + "/watch.log"), "");
  std::vector<std::string> fds = fdTargets(pid);
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 " + state + "/watch.log");
  EXPECT_EQ(fds[2], "2 " + state + "/watch.log");
  // Beyond the three standard streams, only publication lock files may be open; an inherited pipe
  // or socket fails here with its name.
  for (size_t i = 3; i < fds.size(); ++i) EXPECT_NE(fds[i].find("/.publication-locks/"), std::string::npos) << fds[i];
  std::vector<std::string> roots;
  // Reads the environment the process was started with and collects every entry for the root, so a
  // leftover duplicate would be seen as well.
  for (const std::string& e : testing::ProcList("/proc/" + std::to_string(pid) + "/environ")) {
    if (e.starts_with("VELMOR_CONFIG_DIR=")) roots.push_back(e);
  }
  EXPECT_EQ(roots, std::vector<std::string>{"VELMOR_CONFIG_DIR=" + env.ConfigDir()});
  // The watcher runs in its own session and would outlive the test if it were not stopped here.
  EXPECT_TRUE(watch::stopWatcher(base::Context::Background(), state));
}

}  // namespace setup_test
}  // namespace velmor::cmd
