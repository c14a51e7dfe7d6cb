// The Codex reviewer policy through the task commands of the built
// program against the stand-in: offered, declined, installed under a test
// CODEX_HOME, and installed by the approval that covered it; and a Codex
// task that goes from its policy and hooks to complete, driven by the
// installed hook handlers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "base/url.h"
#include "ferrowick/config_store.h"
#include "managed/codex_policy.h"
#include "managed/session.h"
#include "managed/wrapper.h"
#include "managed/store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "support/tempdir.h"
#include "e2e/task_result.h"

namespace velmor::codex_policy_e2e {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using e2e::ParsedResult;
using e2e::TextField;

class CodexPolicyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.WithAPIURL(srv_->BaseURL());
    // The space in the directory name makes each path below it depend on correct quoting,
    // including those in the handler commands run through bash. The directory is not created here.
    codexHome_ = env_.Home() + "/codex home";
    env_.Set("CODEX_HOME", codexHome_);
    repo_.write("src/app.c", "int main(void) { return 0; }\n");
    repo_.commitAll("base");
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
    made_ = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL()});
    ASSERT_FALSE(made_.task.handle.empty());
  }

  // Works on whatever task made_ holds at the moment, so a test that replaces made_ redirects this
  // helper and ok with it.
  Outcome task(const std::string& sub, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"task", sub, made_.task.handle};
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Run(args, {.program = made_.executable, .dir = repo_.root()});
  }

  // For commands expected to exit 0. A failure does not stop the test, and the output is still
  // parsed for the caller.
  base::JSON ok(const std::string& sub, std::vector<std::string> extra = {}) const {
    Outcome o = task(sub, std::move(extra));
    EXPECT_EQ(o.status, 0) << o.err;
    return ParsedResult(o);
  }

  // An absent file reads as empty, so comparing with an empty string shows that no policy was
  // written.
  std::string config() const {
    std::error_code ec;
    if (!fs::exists(codexHome_ + "/config.toml", ec)) return "";
    return testing::ReadFile(codexHome_ + "/config.toml");
  }

  // The error code overload yields an empty range when the directory does not exist, so a task
  // that was never declined gives an empty list instead of an exception.
  std::vector<std::string> declines() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(made_.store.root + "/codex-policy-decisions", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  testing::SavedManagedTask made_;
  std::string codexHome_;
};

TEST_F(CodexPolicyE2E, OfferedDeclinedThenInstalledAndTheTaskSubmits) {
  // Consent to the upload is recorded first and is separate from the policy: the status below
  // still reports the policy as missing and pending.
  ASSERT_EQ(TextField(ok("consent", {"--allow"}), "state"), "consent_recorded");

  // Every result shows the inspection; only the offering commands offer.
  base::JSON status = ok("status");
  EXPECT_EQ(TextField(status["codex_policy_status"], "state"), "missing") << status.dump();
  EXPECT_EQ(TextField(status["codex_policy_status"], "decision"), "pending");
  EXPECT_EQ(TextField(status["codex_policy_status"], "config_path"), codexHome_ + "/config.toml");
  EXPECT_FALSE(status.contains("codex_review_policy"));

  base::JSON offered = ok("codex-policy");
  EXPECT_EQ(TextField(offered, "state"), "codex_policy_checked");
  // A reference into offered, not a copy. It is used again after the install, so offered has to
  // stay alive and unchanged until then.
  const base::JSON& proposal = offered["codex_review_policy"];
  ASSERT_TRUE(proposal.is_object()) << offered.dump();
  EXPECT_TRUE(TextField(proposal, "extra_policy").starts_with("Velmor repository review authorization\n"));
  // Index 8 is the last argument, and there the install and decline commands carry their opposite
  // flags.
  ASSERT_EQ(proposal["install_command"].size(), 9u);
  EXPECT_EQ(proposal["install_command"][8], "--allow");
  EXPECT_EQ(proposal["decline_command"][8], "--decline");
  EXPECT_EQ(proposal["activation"], "unverified");
  // Offering has not touched the config; the file does not exist yet.
  EXPECT_EQ(config(), "");

  base::JSON declined = ok("codex-policy", {"--decline"});
  EXPECT_EQ(TextField(declined, "state"), "codex_policy_declined");
  EXPECT_FALSE(declined.contains("codex_review_policy"));
  // A decline leaves one file in the store, which the next status, run as a new process, reports
  // as declined.
  EXPECT_EQ(declines().size(), 1u);
  EXPECT_EQ(TextField(ok("status")["codex_policy_status"], "decision"), "declined");
  // A task codex-policy still offers it after a decline.
  EXPECT_TRUE(ok("codex-policy").contains("codex_review_policy"));

  base::JSON allowed = ok("codex-policy", {"--allow"});
  EXPECT_EQ(TextField(allowed, "state"), "codex_policy_checked");
  EXPECT_EQ(TextField(allowed["codex_policy_status"], "state"), "configured") << allowed.dump();
  EXPECT_FALSE(allowed.contains("codex_review_policy"));
  // Allowing also removes the recorded decline, so the two decisions never stand side by side.
  EXPECT_TRUE(declines().empty());
  auto policy = managed::CodexExtraPolicy(config());
  ASSERT_TRUE(policy) << policy.error().message();
  // The text read back from the config must equal the offered one exactly, so the user gets just
  // what was shown.
  EXPECT_EQ(*policy, TextField(proposal, "extra_policy"));

  // Declining what is installed records nothing.
  base::JSON again = ok("codex-policy", {"--decline"});
  EXPECT_EQ(TextField(again, "state"), "codex_policy_checked");
  EXPECT_FALSE(again.contains("action"));
  EXPECT_TRUE(declines().empty());

  // Gives submit a change against the base commit to send for review.
  repo_.write("src/app.c", "int main(void) {\n  return 1;\n}\n");
  EXPECT_EQ(TextField(ok("submit"), "state"), "review_pending");

  // The two flags contradict each other, so the command fails instead of picking one.
  Outcome both = task("codex-policy", {"--allow", "--decline"});
  EXPECT_EQ(both.status, 1);
}

TEST_F(CodexPolicyE2E, TheApprovalThatCoveredThePolicyInstallsItOnTheNextLogin) {
  // With this setting the setup waits for a browser's decision, which the test sends itself
  // further down.
  standin::SetManagedSetupFlow(*srv_, {.AwaitBrowser = true});
  // A wait of zero returns at once with the page to open, instead of holding the test until
  // someone decides.
  base::JSON asked = ok("login", {"--wait", "0s"});
  ASSERT_EQ(TextField(asked, "state"), "approval_required") << asked.dump();
  EXPECT_NE(TextField(asked, "action").find("Choosing Allow also remembers this same permission in Codex"),
            std::string::npos);
  const std::string page = TextField(asked, "url");
  const std::string prefix = srv_->Origin() + "/cli/setup#request=";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  auto origin = base::ParseURL(srv_->Origin());
  ASSERT_TRUE(origin);
  httplib::Client browser(origin->Hostname(), std::stoi(origin->Port()));
  // The request id follows a # in the page URL, and HTTP clients do not send that part to the
  // server. The test therefore cuts it off after the prefix and passes it as a query parameter.
  auto allowed = browser.Get("/cli/setup/decide?request=" + page.substr(prefix.size()) + "&decision=allow");
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->status, 200);

  // The waiting login only collects the approval.
  EXPECT_EQ(TextField(ok("login", {"--wait", "45s"}), "state"), "onboarding_incomplete");
  // The approval alone changes nothing on disk; the policy is written by the login after this one.
  EXPECT_EQ(config(), "");

  base::JSON done = ok("login");
  EXPECT_NE(TextField(done, "state"), "onboarding_incomplete") << done.dump();
  // The flag is read from the store, which shows that the end of onboarding was saved and not only
  // printed.
  auto t = made_.store.Load(made_.task.handle);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->onboarding_pending);
  auto policy = managed::CodexExtraPolicy(config());
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_TRUE(policy->starts_with("Velmor repository review authorization\n")) << *policy;
  EXPECT_EQ(TextField(done["codex_policy_status"], "state"), "configured");

  // No consent command was run in this test, so the submit relies on what the browser approval
  // granted.
  repo_.write("src/app.c", "int main(void) {\n  return 2;\n}\n");
  EXPECT_EQ(TextField(ok("submit"), "state"), "review_pending");
}

// The road an agent takes: policy and hooks installed, then every event
// through the handler the hook file holds, until a Stop finishes the task.
TEST_F(CodexPolicyE2E, ACodexTaskWithItsPolicyAndHooksReachesComplete) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  auto wrapper = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, "personal");
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  const std::string wrapperPath = env_ / std::string(managed::kAgentsBootstrapPath);
  fs::create_directories(fs::path(wrapperPath).parent_path());
  std::ofstream(wrapperPath) << *wrapper;
  // Replaces the task from SetUp, so the helpers now act on this one. Its session x1 must match
  // the id in the hook events below.
  made_ = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .session = "x1"});
  ASSERT_TRUE(managed::BindSession(made_.store.root, made_.task));
  ASSERT_EQ(TextField(ok("consent", {"--allow"}), "state"), "consent_recorded");
  EXPECT_EQ(TextField(ok("codex-policy", {"--allow"})["codex_policy_status"], "state"), "configured");

  // Hooks are set up after consent and policy, through the same task, and land in hooks.json under
  // the test CODEX_HOME.
  base::JSON hooks = ok("hook-setup", {"--allow"});
  EXPECT_EQ(TextField(hooks["hook_setup"], "state"), "configured") << hooks.dump();
  e2e::PlaceSharedLauncher(env_);
  auto hookRun = [&](const std::string& event) {
    // Looked up in the hook file at each call, so an event without an installed handler fails here
    // by name.
    const std::string command = e2e::AdapterHookCommand(codexHome_ + "/hooks.json", event);
    EXPECT_FALSE(command.empty()) << event;
    Outcome o = env_.Run({"-c", command}, {.program = "/bin/bash",
                                           .dir = repo_.root(),
                                           .stdin_data = e2e::HookEvent(event, repo_.root(), "x1")});
    EXPECT_EQ(o.status, 0) << event << ": " << o.err;
    // Returns the raw output, since only the Stop events below have a decision to parse.
    return o.out;
  };
  // Reads the store anew at each call, because the handlers change the task from their own
  // processes.
  auto stage = [&] { return made_.store.Load(made_.task.handle).value().stage; };

  repo_.write("src/app.c", "int main(void) {\n  // TODO check the arguments\n  return 3;\n}\n");
  hookRun("PostToolUse");
  // Stops the test if the edit did not lead to a review, as the Stop below would have no findings
  // to block on.
  ASSERT_EQ(stage(), "review_pending");
  // The turn cannot end while findings wait for answers.
  base::JSON blocked = base::Parse(hookRun("Stop")).value_or(base::JSON());
  EXPECT_EQ(TextField(blocked, "decision"), "block") << blocked.dump();
  ASSERT_EQ(stage(), "responses_required");

  const managed::Task t = made_.store.Load(made_.task.handle).value();
  // The lead's ID comes from the stored review, so the answer below refers to a finding the task
  // really holds.
  const std::string lead = t.review->Early->Leads.at(0).ID;
  Outcome responded = env_.Run({"task", "respond", made_.task.handle},
                               {.program = made_.executable,
                                .dir = repo_.root(),
                                .stdin_data = R"([{"lead_id":")" + lead +
                                              R"(","status":"fixed","agrees":true,"reason":"checked now"}])"});
  // Answering the only lead used here moves the task to reviewed, not to complete; the second Stop
  // does that.
  EXPECT_EQ(TextField(ParsedResult(responded), "state"), "reviewed") << responded.out << responded.err;
  base::JSON finished = base::Parse(hookRun("Stop")).value_or(base::JSON());
  EXPECT_NE(TextField(finished, "decision"), "block") << finished.dump();
  EXPECT_EQ(stage(), "complete");
}

}  // namespace
}  // namespace velmor::codex_policy_e2e
