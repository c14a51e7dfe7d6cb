/*
 * Checks `preflight` from the command line down to the printed JSON, with consents written
 * straight into the store that the command reads. The fixture fixes the API address, the profile
 * and the program path, because saved consents are matched on the first two and the handed-out
 * commands repeat all three. The tests go from no usable consent through Claude's and Codex's
 * pending policy decisions to declining them, and end with refused input.
 */
#include "cmd/preflight/preflight.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/root.h"
#include "managed/claude_permissions.h"
#include "managed/consent.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace preflight_test {

constexpr std::string_view kAPI = "https://api.example.test";
// Never run; it is the first word expected in the commands the report hands out.
constexpr std::string_view kExe = "/opt/velmor/bin/velmor";

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide state, which is why TearDown() clears it again.
    runtimeversion::setInvokedAs(std::string(kExe));
    // The report names the checkout by its resolved path, so a temporary directory reached through
    // a link would not compare equal otherwise.
    repo = *paths::ResolveLinks(git.root());
    std::filesystem::create_directories(repo + "/sub");
    identity = repo + "/.git";
    // The same location the command works out from this environment; consents saved elsewhere
    // would not be found.
    store.root = *managed::StoreLocation(env.Env());
    ASSERT_TRUE(store.Init());
  }
  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // A task whose fields match what Preflight() passes. With no repository given it belongs to this
  // checkout; a test changes one field to get a near miss.
  managed::Task TaskOf(std::string account, std::string agent, std::string repository = "") {
    managed::Task t;
    t.account_id = std::move(account);
    t.repository_id = repository.empty() ? identity : repository;
    t.api = std::string(kAPI);
    t.profile = "default";
    t.agent = std::move(agent);
    return t;
  }

  // Asks from a subdirectory, so a report that names `repo` shows that the root of the checkout
  // was looked up.
  testing::Outcome Preflight(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api-url", std::string(kAPI), "--profile", "default", "preflight", "--repo",
                               repo + "/sub"});
    auto root = NewRootCommand(env.Env());
    return testing::ExecuteRoot(*root, args, env);
  }

  // For runs that must succeed. The first newline has to be the last character, so the report is a
  // single line. Output that does not parse marks the test failed and yields an empty object.
  base::JSON Report(std::vector<std::string> args) {
    auto got = Preflight(std::move(args));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.ends_with("}\n"));
    EXPECT_EQ(got.out.find('\n'), got.out.size() - 1);
    auto doc = base::Parse(got.out);
    EXPECT_TRUE(doc) << got.out;
    return doc ? *doc : base::JSON::object();
  }

  // The decline command as separate words, not as a shell line, so no quoting is involved. It
  // names the checkout's root, although Preflight() asked from the subdirectory.
  std::vector<std::string> Decline(const std::string& agent, const std::string& account) {
    return {std::string(kExe), "--api-url", std::string(kAPI), "--profile", "default", "preflight", "--agent", agent,
            "--repo", repo, "--decline-policy", account};
  }

  // Counts the decisions on disk. The directory need not exist before the first decline, and
  // iterating over a missing one would throw.
  std::size_t Decisions() {
    std::string dir = store.root + "/claude-permission-decisions";
    if (!std::filesystem::exists(dir)) return 0;
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }

  testing::gitrepo::Repo git;
  testing::CommandEnv env;
  managed::Store store;
  std::string repo;
  std::string identity;
};

TEST_F(PreflightTest, WithoutSavedConsent) {
  // A consent of another repository and one of another profile do not count.
  ASSERT_TRUE(managed::RecordManagedConsent(store, managed::kSourceExplicitCLI, TaskOf("acct_1", "codex", "/x/.git")));
  managed::Task otherProfile = TaskOf("acct_1", "codex");
  otherProfile.profile = "work";
  ASSERT_TRUE(managed::RecordManagedConsent(store, managed::kSourceExplicitCLI, otherProfile));

  auto got = Preflight({"--agent", "codex"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The beginning and the end are compared as text, which also fixes the order of the keys.
  EXPECT_TRUE(got.out.starts_with(R"({"state":"no_saved_consent","action":"Run normal prepare to verify)")) << got.out;
  EXPECT_TRUE(got.out.ends_with(
      R"("local_only":true,"account_verified":false,"repository":")" + repo + R"(","repository_id":")" + identity +
      "\",\"saved_consents\":[]}\n"))
      << got.out;

  base::JSON claude = Report({"--agent", "claude"});
  // With no consent there is no account to hang the permissions on, so they stand at the top
  // level, as the first key and without a decision.
  EXPECT_EQ(claude.begin().key(), "claude_permissions");
  EXPECT_EQ(claude["claude_permissions"]["state"], "missing");
  EXPECT_FALSE(claude["claude_permissions"].contains("decision"));
  EXPECT_TRUE(claude["action"].get<std::string>().ends_with(
      " Claude readiness permissions are missing. Offer account verification and normal onboarding before "
      "prepare; obtain live upload consent before installing scoped settings."));
}

// Two accounts can review for Claude here, one by a consent for this repository and one by an
// integration-wide consent. Each gets its own proposal, and declining one must leave the other
// open.
TEST_F(PreflightTest, ClaudeConsentProposalsAndDeclines) {
  ASSERT_TRUE(managed::RecordManagedConsent(store, managed::kSourceExplicitCLI, TaskOf("acct_b", "claude")));
  ASSERT_TRUE(managed::RecordIntegrationConsent(store, managed::kSourceExplicitIntegration, true,
                                                TaskOf("acct_a", "claude")));
  // Codex's integration-wide consent says nothing about Claude.
  ASSERT_TRUE(managed::RecordIntegrationConsent(store, managed::kSourceExplicitIntegration, true,
                                                TaskOf("acct_c", "codex")));

  base::JSON report = Report({"--agent", "claude"});
  EXPECT_EQ(report["state"], "saved_consent_found");
  EXPECT_FALSE(report.contains("claude_permissions"));
  ASSERT_EQ(report["saved_consents"].size(), 2u);
  const std::string sentence = " Claude readiness permissions are missing. Before running prepare";
  const std::string action = report["action"];
  EXPECT_EQ(action.find(sentence), action.rfind(sentence));  // once for both accounts
  EXPECT_NE(action.find(sentence), std::string::npos);
  std::vector<std::string> accounts;
  for (const auto& entry : report["saved_consents"]) {
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    // Order matters in this comparison, as the keys are collected in the order they are printed.
    EXPECT_EQ(keys, (std::vector<std::string>{"hook_setup", "consent", "claude_permissions"}));
    EXPECT_FALSE(entry["hook_setup"].contains("install_command"));
    const std::string account = entry["consent"]["account"];
    accounts.push_back(account);
    const base::JSON& p = entry["claude_permissions"];
    EXPECT_EQ(p["decision"], "pending");
    EXPECT_FALSE(p.contains("install_command"));
    // Each proposal carries a command for its own account, so an agent cannot decline for the
    // wrong one by copying it.
    EXPECT_EQ(p["decline_command"].get<std::vector<std::string>>(), Decline("claude", account));
    EXPECT_TRUE(p["action"].get<std::string>().starts_with("On an explicit refusal, execute decline_command"));
  }
  // acct_b was saved first, so the report does not follow the order of saving.
  EXPECT_EQ(accounts, (std::vector<std::string>{"acct_a", "acct_b"}));

  // An account without a consent here records nothing.
  auto none = Preflight({"--agent", "claude", "--decline-policy", "acct_c"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no matching local consent for the selected policy decline\n");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(Decisions(), 0u);

  base::JSON declined = Report({"--agent", "claude", "--decline-policy", "acct_b"});
  EXPECT_EQ(declined["state"], "reviewer_policy_declined");
  EXPECT_TRUE(declined["action"].get<std::string>().starts_with("Recorded the explicit local reviewer-policy"));
  // The answer to a decline shows just the account it was made for.
  ASSERT_EQ(declined["saved_consents"].size(), 1u);
  EXPECT_EQ(declined["saved_consents"][0]["claude_permissions"]["decision"], "declined");
  EXPECT_FALSE(declined["saved_consents"][0]["claude_permissions"].contains("decline_command"));
  EXPECT_EQ(Decisions(), 1u);

  // A later plain report lists both accounts again: acct_a still pending, acct_b with the saved
  // decline.
  report = Report({"--agent", "claude"});
  EXPECT_EQ(report["state"], "saved_consent_found");
  EXPECT_EQ(report["saved_consents"][0]["claude_permissions"]["decision"], "pending");
  EXPECT_EQ(report["saved_consents"][1]["claude_permissions"]["decision"], "declined");
}

// Unlike Claude's, a pending Codex policy decision turns the state into setup_decision_required
// and tells the agent to stop before `prepare`. Once declined, it no longer holds the agent back.
TEST_F(PreflightTest, CodexPolicyPreviewAndItsDecline) {
  // Keeps the policy lookup inside the test's own directory, where nothing has been installed.
  env.Set("CODEX_HOME", env / "codex");
  ASSERT_TRUE(managed::RecordManagedConsent(store, managed::kSourceExplicitCLI, TaskOf("acct_1", "codex")));

  base::JSON report = Report({"--agent", "codex"});
  EXPECT_EQ(report["state"], "setup_decision_required");
  ASSERT_EQ(report["saved_consents"].size(), 1u);
  const base::JSON& entry = report["saved_consents"][0];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hook_setup", "consent", "codex_review_policy_preview",
                                            "codex_policy_status"}));
  const base::JSON& preview = entry["codex_review_policy_preview"];
  EXPECT_EQ(preview["decline_command"].get<std::vector<std::string>>(), Decline("codex", "acct_1"));
  EXPECT_FALSE(preview.contains("install_command"));
  // The same instruction appears at the top and beside the preview, so an agent reading either one
  // gets it.
  EXPECT_EQ(preview["action"], report["action"]);
  EXPECT_TRUE(report["action"].get<std::string>().starts_with("Stop before running prepare"));
  EXPECT_EQ(entry["codex_policy_status"]["state"], "missing");
  EXPECT_EQ(entry["codex_policy_status"]["decision"], "pending");

  // The handed-out decline, run as given (in this process, not the program it names).
  std::vector<std::string> decline = preview["decline_command"];
  auto root = NewRootCommand(env.Env());
  // begin() + 1 drops the program's name. The remaining words bring their own API address, profile
  // and repository, so Preflight() is not used here.
  auto ran = testing::ExecuteRoot(*root, std::vector<std::string>(decline.begin() + 1, decline.end()), env);
  ASSERT_EQ(ran.status, 0) << ran.err;
  base::JSON declined = *base::Parse(ran.out);
  EXPECT_EQ(declined["state"], "reviewer_policy_declined");
  EXPECT_EQ(declined["saved_consents"][0]["codex_policy_status"]["decision"], "declined");
  EXPECT_FALSE(declined["saved_consents"][0].contains("codex_review_policy_preview"));

  // The decline was saved: a new report offers no preview and is back to the plain consent state.
  report = Report({"--agent", "codex"});
  EXPECT_EQ(report["state"], "saved_consent_found");
  EXPECT_FALSE(report["saved_consents"][0].contains("codex_review_policy_preview"));
}

TEST_F(PreflightTest, RefusedInputs) {
  auto agent = Preflight({"--agent", "cursor"});
  EXPECT_EQ(agent.status, 1);
  EXPECT_EQ(agent.err, "agent must be codex or claude\n");

  std::filesystem::create_directories(store.root + "/consents");
  // A cut-off consent file makes the whole report fail with no output; it is not skipped as if no
  // consent had been saved.
  testing::WriteFile(store.root + "/consents/broken.json", "{");
  auto broken = Preflight({"--agent", "codex"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("unexpected end of JSON input"), std::string::npos) << broken.err;

  auto outside = Preflight({"--agent", "codex", "--repo", git.tmp()});
  EXPECT_EQ(outside.status, 1);
}

}  // namespace preflight_test
}  // namespace velmor::cmd
