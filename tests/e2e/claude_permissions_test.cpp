// velmor task claude-permissions: a Claude task's review-command
// permissions offered, declined, installed by the very command line the
// offer hands out, and refused under the user's deny rules, through the
// built program against the stand-in; and a Claude task that goes from its
// hooks and permissions to complete, driven by the installed handlers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "ferrowick/config_store.h"
#include "managed/claude_permissions.h"
#include "managed/session.h"
#include "managed/wrapper.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "e2e/task_result.h"

namespace velmor::claude_permissions_e2e {
namespace {

using testing::Outcome;
using e2e::ParsedResult;

class ClaudePermissionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.WithAPIURL(srv_->BaseURL());
    // The directory is only named here, not created, so settings.json is absent at the start of
    // each test.
    claude_ = env_ / "claude";
    env_.Set("CLAUDE_CONFIG_DIR", claude_);
    repo_.write("a.txt", "a\n");
    repo_.commitAll("base");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // account or a task handle.
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
    made_ = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .agent = "claude"});
    ASSERT_FALSE(made_.task.handle.empty());
  }

  // Uses the executable saved with the task, from inside the task's repository, rather than the
  // default program.
  Outcome run(const std::vector<std::string>& args) const {
    return env_.Run(args, {.program = made_.executable, .dir = repo_.root()});
  }

  // Expects exit 0 even for a declined or denied result, since those are told apart by the state
  // field and not by the exit status. Each call also checks that the account is signed in and the
  // upload approved, so consent must come first.
  base::JSON permissions(std::vector<std::string> flags = {}, const std::string& state = "claude_permissions_checked") {
    std::vector<std::string> args = {"task", "claude-permissions", made_.task.handle};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    base::JSON r = ParsedResult(o);
    EXPECT_EQ(r["state"], state) << o.out;
    EXPECT_EQ(r["authenticated"], true);
    EXPECT_EQ(r["upload_approved"], true);
    return r;
  }

  // The marker tells an absent file from an empty one, so a comparison with it proves that nothing
  // was created.
  std::string settings() const {
    auto s = base::ReadFile(claude_ + "/settings.json");
    return s ? *s : std::string("<missing>");
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  testing::SavedManagedTask made_;
  std::string claude_;
};

TEST_F(ClaudePermissionsE2E, OfferDeclineAndInstallByTheHandedOutCommand) {
  // Without consent even --allow exits 0, but it only answers that consent is required and leaves
  // the settings alone.
  Outcome early = run({"task", "claude-permissions", made_.task.handle, "--allow"});
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(ParsedResult(early)["state"], "consent_required");
  EXPECT_EQ(settings(), "<missing>");
  ASSERT_EQ(run({"task", "consent", made_.task.handle, "--allow"}).status, 0);

  // Called without a flag, the command only offers; the settings file is still missing after this
  // call.
  base::JSON offered = permissions();
  EXPECT_EQ(offered["action"],
            "Saved rules are not proof of active host permission. Use canonical velmor task commands, preserve host "
            "denials, and inspect task status before claiming that no review ran.");
  base::JSON proposal = offered["claude_permissions"];
  EXPECT_EQ(proposal["state"], "missing");
  EXPECT_EQ(proposal["decision"], "pending");
  EXPECT_EQ(proposal["config_path"], claude_ + "/settings.json");
  auto install = proposal["install_command"].get<std::vector<std::string>>();
  // The size is asserted before the list is taken apart below: element 0 is the program and the
  // other eight are its arguments.
  ASSERT_EQ(install.size(), 9u);
  EXPECT_EQ(install[0], made_.executable);
  EXPECT_EQ(install.back(), "--allow");
  EXPECT_EQ(settings(), "<missing>");

  EXPECT_EQ(permissions({"--decline"}, "claude_permissions_declined")["claude_permissions"]["decision"], "declined");
  // The decline was stored, not just echoed: a later plain call is a new process and still reports
  // it.
  EXPECT_EQ(permissions()["claude_permissions"]["decision"], "declined");

  // The user changes their mind: the offered line installs and lifts the decline.
  Outcome installed = env_.Run(std::vector<std::string>(install.begin() + 1, install.end()),
                               {.program = install[0], .dir = repo_.root()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  base::JSON r = ParsedResult(installed);
  EXPECT_EQ(r["state"], "claude_permissions_checked");
  EXPECT_EQ(r["claude_permissions"]["state"], "configured");
  // After the install the decision field is gone altogether, rather than changed to another value.
  EXPECT_FALSE(r["claude_permissions"].contains("decision"));

  auto doc = base::Parse(settings());
  ASSERT_TRUE(doc);
  // The file did not exist before, so the allow list holds exactly one entry for each review rule.
  EXPECT_EQ((*doc)["permissions"]["allow"].size(), managed::kClaudeReviewRules.size());
  ASSERT_EQ((*doc)["autoMode"]["allow"].size(), 2u);
  // Of the two autoMode entries, the second is the one the program must recognize as its own
  // policy text.
  EXPECT_TRUE(managed::RecognizedClaudeClassifierPolicy((*doc)["autoMode"]["allow"][1].get<std::string>()));

  // Installed already: a second allow writes nothing.
  const std::string after = settings();
  // Comparing the whole file also catches duplicated rules or a mere reformatting.
  permissions({"--allow"});
  EXPECT_EQ(settings(), after);
}

TEST_F(ClaudePermissionsE2E, DenyRulesAndCodexTasksAreRefused) {
  ASSERT_EQ(run({"task", "consent", made_.task.handle, "--allow"}).status, 0);
  std::filesystem::create_directories(claude_);
  // The raw string needs the delimiter j because the rule itself contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  const std::string denied = R"j({"permissions":{"deny":["Bash(velmor task:*)"]}})j";
  ASSERT_TRUE(base::WriteFileAtomic(claude_ + "/settings.json", denied));
  // A deny rule of the user gives a normal result with exit 0 that names the rule, and the file
  // keeps its exact bytes. The wrong kind of task below is an error with exit 1 instead.
  base::JSON r = permissions({"--allow"}, "claude_permissions_denied");
  EXPECT_EQ(r["claude_permissions"]["state"], "denied");
  EXPECT_EQ(r["claude_permissions"]["denied_rules"][0], "Bash(velmor task:*)");
  EXPECT_EQ(settings(), denied);

  // The same repository and server are used, so the agent is what makes this task unfit for the
  // command.
  testing::SavedManagedTask codex =
      testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .agent = "codex"});
  Outcome refused = env_.Run({"task", "claude-permissions", codex.task.handle, "--allow"},
                             {.program = codex.executable, .dir = repo_.root()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Claude permission rules require a Claude task"), std::string::npos) << refused.err;
}

// The Claude road: hooks for the task, which put the permissions in place
// with them; the task's own allow then finds nothing to do; the session's
// events reach the task through the adapter.
TEST_F(ClaudePermissionsE2E, AClaudeTaskWithItsHooksAndPermissionsReachesComplete) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  auto wrapper = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, "personal");
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  const std::string wrapperPath = env_ / std::string(managed::kClaudeBootstrapPath);
  std::filesystem::create_directories(std::filesystem::path(wrapperPath).parent_path());
  std::ofstream(wrapperPath) << *wrapper;
  // A second task, separate from the one SetUp saved. Its session c1 is the same id that the hook
  // events below carry, and BindSession ties the two together in the store.
  testing::SavedManagedTask bound =
      testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .agent = "claude", .session = "c1"});
  ASSERT_TRUE(managed::BindSession(bound.store.root, bound.task));
  ASSERT_EQ(env_.Run({"task", "consent", bound.task.handle, "--allow"}, {.program = bound.executable}).status, 0);

  // Setting up the hooks also writes the permissions, so the later --allow must leave the file as
  // it is.
  Outcome hooks = env_.Run({"hooks", "--agent", "claude", "--task", bound.task.handle}, {.dir = repo_.root()});
  ASSERT_EQ(hooks.status, 0) << hooks.err;
  base::JSON h = ParsedResult(hooks);
  EXPECT_EQ(h["state"], "hooks_configured");
  EXPECT_EQ(h["claude_permissions"]["state"], "configured");
  const std::string installed = settings();
  // Stops here if nothing was installed; otherwise the comparison below could match two missing
  // files.
  ASSERT_NE(installed, "<missing>");

  Outcome allowed = env_.Run({"task", "claude-permissions", bound.task.handle, "--allow"},
                             {.program = bound.executable, .dir = repo_.root()});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  base::JSON r = ParsedResult(allowed);
  EXPECT_EQ(r["state"], "claude_permissions_checked");
  EXPECT_EQ(r["claude_permissions"]["state"], "configured");
  EXPECT_EQ(settings(), installed);

  // From here on the agent's events go through the handler the settings
  // hold, until a Stop finishes the task.
  auto hookRun = [&](const std::string& event) {
    // The command is read from the settings file at each call, so the test runs what was really
    // installed, and it goes through bash because it is stored as one command line.
    const std::string command = e2e::AdapterHookCommand(claude_ + "/settings.json", event);
    EXPECT_FALSE(command.empty()) << event;
    Outcome o = env_.Run({"-c", command}, {.program = "/bin/bash",
                                           .dir = repo_.root(),
                                           .stdin_data = e2e::HookEvent(event, repo_.root(), "c1")});
    // The handler exits 0 even when it blocks a Stop; the decision is in its JSON output.
    EXPECT_EQ(o.status, 0) << event << ": " << o.err;
    return base::Parse(o.out).value_or(base::JSON());
  };
  // The handlers run in other processes, so the task is loaded from the store again each time
  // instead of relying on the copy in bound.
  auto load = [&] { return bound.store.Load(bound.task.handle).value(); };
  e2e::PlaceSharedLauncher(env_);
  hookRun("PreToolUse");
  EXPECT_TRUE(load().hook_activated);

  // The file is changed before PostToolUse is sent, so that the event finds an edit to review and
  // moves the task to review_pending.
  repo_.write("a.txt", "a\n// TODO check the arguments\n");
  hookRun("PostToolUse");
  ASSERT_EQ(load().stage, "review_pending");
  // The turn cannot end while findings wait for answers.
  base::JSON blocked = hookRun("Stop");
  EXPECT_EQ(blocked.value("decision", ""), "block") << blocked.dump();
  ASSERT_EQ(load().stage, "responses_required");

  // The stage asserted above ensures the review is there to read. The answer must name the lead by
  // its stored ID, and at(0) throws if there is none.
  const std::string lead = load().review->Early->Leads.at(0).ID;
  Outcome responded = env_.Run({"task", "respond", bound.task.handle},
                               {.program = bound.executable,
                                .dir = repo_.root(),
                                .stdin_data = R"([{"lead_id":")" + lead +
                                              R"(","status":"fixed","agrees":true,"reason":"checked now"}])"});
  // Answering only brings the task to reviewed; it takes the next Stop, no longer blocked, to make
  // it complete.
  EXPECT_EQ(ParsedResult(responded)["state"], "reviewed") << responded.out << responded.err;
  base::JSON finished = hookRun("Stop");
  EXPECT_NE(finished.value("decision", ""), "block") << finished.dump();
  EXPECT_EQ(load().stage, "complete");
}

}  // namespace
}  // namespace velmor::claude_permissions_e2e
