#include "managed/result.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "ferrowick/config_store.h"
#include "managed/result_output.h"
#include "managed/result_status.h"
#include "managed/store_open.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace result_test {

// 48 lowercase hex digits. CountObservation refuses a handle that fails ValidHandle, so the
// reporting tests depend on this form.
const std::string kHandle = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kLead1(64, '1');
const std::string kLead2(64, '2');

// A task at the end of its quick review, with an anonymous account and a newer release on offer.
// Its review is r1, and the responses are keyed by review and lead, so that the tests can tell
// current ones from old ones.
Task reviewedTask() {
  Task t = NewTask();
  t.handle = kHandle;
  t.repo = "/work/repo";
  t.repository_id = "/work/repo/.git";
  t.api = "https://velmor.dev/api";
  t.profile = "default";
  t.agent = "codex";
  t.release = "2026.1.15.1";
  t.offered_release = "2026.2.1.1";
  t.account_id = "anonymous:" + std::string(64, 'd');
  t.prompt = "x";
  t.stage = "reviewed";
  t.hook_activated = true;
  t.capabilities.hooks = true;
  t.capabilities.session_id = "s1";
  t.review = ferrowick::WorkspaceReview{.URL = "https://velmor.dev/review/acme/app/r1/1", .ID = "r1", .Status = "completed"};
  t.responses["r1:" + kLead1] = {.lead_id = kLead1, .status = "deferred", .reason = "later <b>", .sent = true};
  t.responses["r1:" + kLead2] = {.lead_id = kLead2, .status = "deferred", .reason = "unsent", .sent = false};
  // Belongs to review r0 while the task is on r1, so it must be absent from the encoded responses.
  t.responses["r0:" + kLead1] = {.lead_id = kLead1, .status = "deferred", .reason = "old", .sent = true};
  return t;
}

TEST(TaskResult, BaseResultOfAReviewedTask) {
  const std::string lead1 = "r1:" + kLead1;
  const std::string lead2 = "r1:" + kLead2;
  // Comparing the whole text fixes the order of the fields, the explicit nulls and the final
  // newline. Two r1 responses are deferred but only one was sent, so "deferred" is 1.
  EXPECT_EQ(
      EncodeResult(ResultFor(reviewedTask(), base::Environment::FromEntries({}))),
      R"({"action":"Quick review is ready. Record every Quick finding response, then run velmor task finish )" + kHandle +
          R"( to verify the current source. Deep does not gate completion; do not fetch its results or wait unless explicitly requested.",)"
          R"("anonymous":true,"state":"reviewed","task":")" +
          kHandle +
          R"(","release":"2026.1.15.1",)"
          R"("review":{"url":"https://velmor.dev/review/acme/app/r1/1","id":"r1","status":"completed","early_assessment":null},)"
          R"("url":"https://velmor.dev/review/acme/app/r1/1","software_ready":true,"authenticated":false,"upload_approved":false,"hook_activated":true,)"
          R"("responses":{")" +
          lead1 + R"(":{"lead_id":")" + kLead1 +
          R"(","status":"deferred","reason":"later \u003cb\u003e","agrees":null,"sent":true},")" + lead2 +
          R"(":{"lead_id":")" + kLead2 +
          R"(","status":"deferred","reason":"unsent","agrees":null,"sent":false}},"deferred":1,"update_available":"2026.2.1.1",)"
          R"("prompt_truncated":false,"submitted_prompt_runes":1,)"
          R"("capabilities":{"hooks":true,"persistent_processes":false,"durable_storage":true,"browser_callback":false,"session_id":"s1"}})"
          "\n");
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The prompt limit counts code points, not bytes: 4000 two-byte characters (8000 bytes) pass
// whole, while 4001 are reported as truncated to 4000. The same table shows that the setup offer
// depends on both the stage and the originator.
TEST(TaskResult, PromptLengthsAndThePortableSetupOffer) {
  // The path is made of the task's runtime home "/rt" and the release it runs, 2026.1.15.1, not
  // the offered 2026.2.1.1.
  const std::vector<std::string> offer = {"/rt/.local/share/velmor/versions/2026.1.15.1/velmor",
                                          "--api-url",
                                          "https://velmor.dev/api",
                                          "--profile",
                                          "default",
                                          "prepare",
                                          "--task",
                                          kHandle,
                                          "--portable"};
  struct Case {
    const char* name;
    std::string prompt;
    std::string stage;
    std::string originator;
    bool truncated;
    int64_t runes;
    bool offered;
  } cases[] = {
      {"4000 code points of two bytes", repeated("é", 4000), "preparing", "", false, 4000, true},
      {"4001 code points", repeated("é", 4001), "approval_required", "codex_cli", true, 4000, true},
      {"a desktop session gets no offer", "p", "preparing", "Codex Desktop", false, 1, false},
      {"nor does a task past preparing", "p", "ready", "", false, 1, false},
  };
  for (const Case& c : cases) {
    Task t = reviewedTask();
    t.review.reset();
    t.runtime_home = "/rt";
    t.prompt = c.prompt;
    t.stage = c.stage;
    // An empty originator still sets the variable, to an empty value, and that must not suppress
    // the offer.
    auto env = base::Environment::FromEntries({"CODEX_INTERNAL_ORIGINATOR_OVERRIDE=" + c.originator});
    TaskResult r = ResultFor(t, env);
    EXPECT_EQ(r.prompt_truncated, c.truncated) << c.name;
    EXPECT_EQ(r.submitted_prompt_runes, c.runes) << c.name;
    EXPECT_EQ(r.portable_setup_command, c.offered ? offer : std::vector<std::string>{}) << c.name;
  }
}

// A store with the default account's credential for the stand-in, and a
// task of it that is reported.
struct ReportedTask {
  std::unique_ptr<standin::StandIn> srv = standin::StandIn::Start().value();
  // Must stay ahead of store and env: members are initialised in declaration order, and both of
  // those take their paths from it.
  testing::TempDir config;
  // One level below the config directory, because the report looks for config.json in the parent
  // of the store root.
  Store store{.root = config.path() + "/managed"};
  base::Environment env = base::Environment::FromEntries({"HOME=" + config.path()});
  Task task = NewTask();

  ReportedTask() {
    EXPECT_TRUE(OpenStoreAt(store.root));
    ferrowick::ConfigStore credentials{.Path = config.path() + "/config.json"};
    // The key is made of service and profile. It must match the task's api and profile below, or
    // the report finds no credential and is dropped.
    EXPECT_TRUE(credentials.SetAuth(base::Context::Background(), ferrowick::AuthKey(srv->BaseURL(), "default"),
                                    {.Token = standin::kDefaultToken}));
    task.handle = kHandle;
    task.repository_id = "/work/repo/.git";
    task.api = srv->BaseURL();
    task.profile = "default";
    task.agent = "claude";
    task.release = "2026.1.15.1";
    task.account_id = "acct-1";
    task.bootstrap.policy = {.bootstrap_protocol = 2, .update_policy = "delayed"};
  }

  // Prints the fixture's task as command would and returns the text, or the error when the output
  // fails. The state is set on the result alone, so a test can print any state without moving the
  // task's stage.
  base::Result<std::string> output(std::string_view command, std::string state,
                                   const base::Context& ctx = base::Context::Background()) {
    std::ostringstream out;
    TaskResult result = ResultFor(task, env);
    result.state = std::move(state);
    VELMOR_TRY(OutputManaged({.command = command, .ctx = ctx, .env = env, .store = store, .out = out}, task, result));
    return out.str();
  }

  // The parsed bodies of the reports received since the server started, so the counts in a test
  // are cumulative.
  std::vector<base::JSON> reports() const {
    std::vector<base::JSON> out;
    for (const auto& r : srv->Requests("/v3/installations/observe")) out.push_back(base::Parse(r.Body).value());
    return out;
  }
};

// One long sequence over a single store: two reported outputs, three that must skip the report,
// one that fails on its observation and one that fails for want of a program path. Later counts
// rest on the earlier steps.
TEST(TaskResult, EveryPrintedStateIsObservedAndReportedInOrder) {
  ReportedTask f;
  runtimeversion::setInvokedAs("/opt/velmor/velmor");
  auto printed = f.output("login", "approval_required");
  // Reset before the first assertion, so that a failure cannot leave the path set for other tests.
  // The last step also needs it empty.
  runtimeversion::setInvokedAs("");
  ASSERT_TRUE(printed) << printed.error().message();
  auto result = base::Parse(*printed).value();
  EXPECT_TRUE(printed->ends_with("}\n") && printed->find('\n') == printed->size() - 1) << *printed;
  EXPECT_EQ(result["wait_command"],
            base::JSON({"/opt/velmor/velmor", "--api-url", f.task.api, "--profile", "default", "task", "login", kHandle,
                        "--wait", "45s"}));
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("BROWSER APPROVAL: ")) << *printed;
  auto observation = base::Parse(testing::ReadFile(f.store.root + "/observations/" + kHandle + ".json")).value();
  EXPECT_EQ(observation["state"], "approval_required");

  ASSERT_TRUE(f.output("status", "review_pending"));
  auto reports = f.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["state"], "approval_required");
  EXPECT_EQ(reports[0]["sequence"], 1);
  EXPECT_EQ(reports[1]["state"], "review_pending");
  // Both reports share the counter of one handle, so the second state gets 2.
  EXPECT_EQ(reports[1]["sequence"], 2);
  // The report carries the digest of the repository id, not the local path.
  EXPECT_EQ(reports[1]["repository"], sourcesnapshot::Digest("/work/repo/.git"));
  EXPECT_EQ(reports[1]["policy"], "delayed");
  EXPECT_EQ(reports[1]["protocol"], 2);
  EXPECT_EQ(reports[1]["task"], kHandle);
  EXPECT_EQ(reports[1]["installation_id"].get<std::string>().size(), 64u);

  // A busy counter skips the report; the result still goes out.
  {
    // The same lock name that CountObservation takes. That call fails at once instead of waiting,
    // so this output adds no report and leaves the counter at 2.
    auto held = TryLock(f.store.root, "observation-" + kHandle);
    ASSERT_TRUE(held);
    EXPECT_TRUE(f.output("status", "reviewed"));
  }
  // Development tasks and tasks without an account are not reported.
  f.task.release = "dev";
  // A "dev" release ends the report before anything is counted, as does the empty account below.
  EXPECT_TRUE(f.output("status", "reviewed"));
  f.task.release = "2026.1.15.1";
  f.task.account_id = "";
  EXPECT_TRUE(f.output("status", "reviewed"));
  EXPECT_EQ(f.reports().size(), 2u);
  // This call counts too: the two reports took 1 and 2, the three skipped ones took nothing, so it
  // gets 3.
  EXPECT_EQ(CountObservation(f.store.root, kHandle).value(), 3);

  // An observation that cannot be kept fails the output, and the service
  // hears nothing of a state the store does not hold.
  f.task.account_id = "acct-1";
  const std::string observed = f.store.root + "/observations/" + kHandle + ".json";
  std::filesystem::remove(observed);
  // A directory with an entry in it takes the place of the record's file, so the observation
  // cannot be written there.
  std::filesystem::create_directories(observed + "/in-the-way");
  EXPECT_FALSE(f.output("status", "reviewed"));
  // The sequence is not checked here: ObserveAndReport may advance the counter while the
  // observation is being written, and holds back just the sending.
  EXPECT_EQ(f.reports().size(), 2u);
  // Clears the obstacle, so that the next failure can come from the missing program path alone.
  std::filesystem::remove_all(observed);

  // The wait names the running program: without it nothing is printed.
  auto failed = f.output("login", "approval_required");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot find executable path");
}

TEST(TaskResult, DueNoticesComeWithTheirDeliveryRules) {
  ReportedTask f;
  f.task.stage = "reviewed";
  auto quiet = base::Parse(f.output("status", "reviewed").value()).value();
  EXPECT_FALSE(quiet.contains("notices"));
  EXPECT_FALSE(quiet.contains("instructions"));

  // Notices travel in the context: the output above had no collector and shows none, while this
  // one gathers what ReceiveNotices is given.
  auto ctx = ferrowick::WithNoticeCollector(base::Context::Background(), f.config.path(), f.task.api, nullptr);
  ferrowick::ClientNotice notice{.ID = "maintenance",
                                 .Revision = 1,
                                 .Component = "cli",
                                 .Severity = "info",
                                 .Message = "Planned maintenance",
                                 .ExpiresAt = "2099-01-01T00:00:00Z"};
  ferrowick::ReceiveNotices(ctx, ferrowick::kNoticeSchema, {notice}, "");
  auto loud = base::Parse(f.output("status", "reviewed", ctx).value()).value();
  ASSERT_EQ(loud["notices"].size(), 1u);
  EXPECT_EQ(loud["notices"][0]["id"], "maintenance");
  // The rules are appended after a newline. Nothing precedes it, since this task has no
  // instructions of its own, as the quiet output showed.
  EXPECT_TRUE(loud["instructions"].get<std::string>().starts_with("\nNOTICE DELIVERY: ")) << loud.dump();
}

// The order of precedence is reviewer policy, then hooks, then a skill upgrade. Each block removes
// the earlier candidates to reveal the next one.
TEST(TaskResult, ReadinessPresentsOneDecisionAtATime) {
  base::JSON policy = {{"install_command", {"/x", "task", "codex-policy", kHandle, "--allow"}}};
  base::JSON hooks = {{"state", "missing"}, {"decision", "pending"}, {"install_command", {"/x", "hooks"}}};
  base::JSON skills = {{"state", "update_available"}, {"update_manager", "skills"}, {"action", "Run the skills update."}};
  base::JSON manual = {{"state", "update_available"}, {"update_manager", "git"}, {"installed", "3"}, {"available", "4"}};

  // Policy and hooks are both open, and the policy must win.
  TaskResult r{.codex_review_policy = policy, .state = "ready", .task = kHandle, .instructions = "Review procedure."};
  r.hook_setup = hooks;
  PrepareAttention(r);
  EXPECT_TRUE(r.attention_required);
  EXPECT_EQ(r.state, "setup_decision_required");
  EXPECT_TRUE(r.action.starts_with("Present this next readiness decision to the user before submitting a review or "
                                   "completing the task. Offer to install the missing Codex reviewer policy now"))
      << r.action;
  // The decision takes over the instructions, so the original text has to survive in its own
  // field.
  EXPECT_EQ(r.review_instructions, "Review procedure.");
  EXPECT_NE(r.instructions.find("rerun velmor prepare --task " + kHandle + " to check"), std::string::npos);

  TaskResult next{.hook_setup = hooks, .state = "ready"};
  PrepareAttention(next);
  EXPECT_NE(next.action.find("Offer optional Velmor hook installation"), std::string::npos) << next.action;

  TaskResult upgrade{.state = "ready"};
  // The manual upgrade is listed second and still becomes the decision, because an update managed
  // by "skills" does not ask for one.
  upgrade.bootstrap_updates = {skills, manual};
  PrepareAttention(upgrade);
  EXPECT_NE(upgrade.action.find("Offer the Velmor skill upgrade from 3 to 4 now."), std::string::npos) << upgrade.action;

  TaskResult skillsOnly{.state = "ready"};
  skillsOnly.bootstrap_updates = {skills};
  PrepareAttention(skillsOnly);
  // With that update alone the task stays ready, and its action is passed on as it stands.
  EXPECT_EQ(skillsOnly.state, "ready");
  EXPECT_EQ(skillsOnly.action, "Run the skills update.");
  EXPECT_FALSE(skillsOnly.attention_required);

  // The hooks are still undecided, but a state other than "ready" must not be replaced by the
  // setup question.
  TaskResult pending{.hook_setup = hooks, .state = "review_pending"};
  PrepareAttention(pending);
  EXPECT_EQ(pending.state, "review_pending");
}

}  // namespace result_test
}  // namespace velmor::managed
