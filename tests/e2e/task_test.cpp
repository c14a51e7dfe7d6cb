// velmor task: a managed task, saved as prepare leaves one, driven through
// the built program against the stand-in over real sockets; two commands
// on one task; commands killed while they save; what task respond refuses
// on standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/process.h"
#include "e2e/setup_page.h"
#include "ferrowick/config_store.h"
#include "managed/store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "standin/workspace_reviews.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "support/managed_task.h"
#include "watch/store_json.h"
#include "e2e/task_result.h"

namespace velmor::task_e2e {
namespace {

using testing::Outcome;
using e2e::ParsedResult;
using e2e::TextField;

// This must match the program's wording to the last byte: the respond test checks it with
// ends_with. It opens with the semicolon that joins it to the specific cause in front.
constexpr std::string_view kResponsesExample =
    R"(; expected JSON array on stdin: [{"lead_id":"FULL_LEAD_ID","status":"fixed","agrees":true,"reason":"concrete evidence"}] (status: fixed, dismissed, or deferred; agrees: true, false, or null))";

class TaskE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.WithAPIURL(srv_->BaseURL());
    repo_.write("src/app.c", "int main(void) { return 0; }\n");
    repo_.commitAll("base");
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
    made_ = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL()});
    // The handle names the task in every command, so an empty one stops here; a fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_FALSE(made_.task.handle.empty());
  }

  // Runs the executable of the task's own release, so nothing has to be handed over to another
  // copy of the program. Extra arguments follow the handle: sub "login" with {"--wait", "0s"}
  // becomes "task login <handle> --wait 0s".
  Outcome task(const std::string& sub, std::optional<std::string> input = std::nullopt,
               std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"task", sub, made_.task.handle};
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Run(args, {.program = made_.executable, .dir = repo_.root(), .stdin_data = std::move(input)});
  }

  // A failed ASSERT returns from this helper only, not from the calling test, so a consent that
  // fails is reported here first and the test's later expectations may fail after it.
  void consent() const {
    Outcome o = task("consent", std::nullopt, {"--allow"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(TextField(ParsedResult(o), "state"), "consent_recorded");
  }

  // Reads the record afresh on each call, so calls before and after a command can be compared. A
  // record that does not load fails the test and yields an empty Task, which lets callers read
  // fields without checking.
  managed::Task load() const {
    auto t = made_.store.Load(made_.task.handle);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : managed::Task{};
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  testing::SavedManagedTask made_;
};

// Walks the states in order: consent_required, review_pending, responses_required, reviewed,
// complete. Each step depends on the record the previous process saved, so the commands cannot be
// reordered.
TEST_F(TaskE2E, SubmitStatusRespondFinishCompletesTheTask) {
  // Without consent nothing is uploaded; the account is verified first.
  Outcome first = task("status");
  ASSERT_EQ(first.status, 0) << first.err;
  base::JSON r = ParsedResult(first);
  EXPECT_EQ(TextField(r, "state"), "consent_required");
  EXPECT_EQ(r["authenticated"], true);
  EXPECT_EQ(r["upload_approved"], false);
  consent();

  repo_.write("src/app.c", "int main(void) {\n  // TODO check the arguments\n  return 0;\n}\n");
  Outcome submitted = task("submit");
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  r = ParsedResult(submitted);
  ASSERT_EQ(TextField(r, "state"), "review_pending") << submitted.out;
  EXPECT_EQ(r["upload_approved"], true);
  EXPECT_EQ(TextField(r["consent"], "source"), "explicit_cli_approval");
  // The id becomes part of the lead id, the request paths and the response key below, so an empty
  // one would make those checks meaningless.
  const std::string reviewID = TextField(r["review"], "id");
  ASSERT_FALSE(reviewID.empty());

  Outcome status = task("status");
  ASSERT_EQ(status.status, 0) << status.err;
  r = ParsedResult(status);
  ASSERT_EQ(TextField(r, "state"), "responses_required") << status.out;
  // The expected id is computed from the review id and index 0, then compared with what the
  // command printed. The same value is sent back in the response.
  const std::string lead = standin::WorkspaceLeadID(reviewID, 0);
  ASSERT_EQ(TextField(r["review"]["early_assessment"]["leads"][0], "id"), lead);

  // Once the adoption events are out, a status read asks the service three
  // things: who the credential is, the review, and the observation.
  ASSERT_EQ(task("status").status, 0);
  // Dropping what was recorded so far keeps the traffic of sign-in, submit and the earlier status
  // calls out of the list, so the exact comparison covers a single command.
  srv_->ClearRequests();
  ASSERT_EQ(task("status").status, 0);
  std::vector<std::string> asked;
  for (const auto& req : srv_->Requests()) asked.push_back(req.Method + " " + req.Path);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /v1/auth/whoami", "GET /v1/reviews/workspace/" + reviewID,
                                             "POST /v3/installations/observe"}))
      << fmt::format("{}", fmt::join(asked, ", "));

  // Finishing with a finding unanswered is refused, and remembered.
  Outcome early = task("finish");
  // The exit status is 0 although finishing was refused: this refusal is a result of the task,
  // told by the state and error fields on standard output.
  ASSERT_EQ(early.status, 0) << early.err;
  r = ParsedResult(early);
  EXPECT_EQ(TextField(r, "state"), "operation_failed");
  EXPECT_EQ(TextField(r, "error"), "record every finding response before finishing");
  EXPECT_EQ(load().last_error, "record every finding response before finishing");

  // The doubled braces are fmt escapes for single ones. The result is an array with one entry,
  // which answers the one lead and is enough to reach "reviewed".
  const std::string responses = fmt::format(
      R"([{{"lead_id":"{}","status":"fixed","agrees":true,"reason":"bounds are checked now"}}])", lead);
  Outcome responded = task("respond", responses);
  ASSERT_EQ(responded.status, 0) << responded.err;
  r = ParsedResult(responded);
  EXPECT_EQ(TextField(r, "state"), "reviewed") << responded.out;
  EXPECT_EQ(r["responses"][reviewID + ":" + lead]["sent"], true);
  EXPECT_EQ(srv_->Requests("/v1/reviews/workspace/" + reviewID + "/feedback").size(), 1u);

  Outcome finished = task("finish");
  ASSERT_EQ(finished.status, 0) << finished.err;
  r = ParsedResult(finished);
  EXPECT_EQ(TextField(r, "state"), "complete") << finished.out;
  managed::Task saved = load();
  EXPECT_EQ(saved.stage, "complete");
  // The error remembered from the early finish must be gone once later commands succeed.
  EXPECT_EQ(saved.last_error, "");
  EXPECT_FALSE(saved.account_id.empty());
}

TEST_F(TaskE2E, SubmitWhoseAccountCheckFailsSendsNothing) {
  // Consent and the stored account let the capture start beside the
  // account check; the check failing still decides the answer.
  consent();
  // With a real change to upload, the absence of an upload can only come from the failed account
  // check, not from an empty diff.
  repo_.write("src/app.c", "int main(void) { return 1; }\n");
  ferrowick::ConfigStore store;
  store.Path = env_.ConfigDir() + "/config.json";
  // Replaces the token under the same key SetUp used. Consent has to come before this, while the
  // working token is still stored.
  ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(srv_->BaseURL(), "default"),
                            {.Token = "a-token-the-service-revoked"}));
  srv_->ClearRequests();
  Outcome submitted = task("submit");
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_EQ(TextField(ParsedResult(submitted), "state"), "authentication_required") << submitted.out;
  std::vector<std::string> asked;
  for (const auto& req : srv_->Requests()) asked.push_back(req.Method + " " + req.Path);
  // The account check and the observation every answer reports: no upload.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /v1/auth/whoami", "POST /v3/installations/observe"}))
      << fmt::format("{}", fmt::join(asked, ", "));
  const managed::Task saved = load();
  // The capture may have started, but the record shows no trace of it: the revision has not moved
  // and no submission is journaled.
  EXPECT_EQ(saved.revision, 0);
  EXPECT_FALSE(saved.submission);
}

TEST_F(TaskE2E, RefusalsComeBeforeAnythingIsChanged) {
  // Another profile's command may not touch the task, not even to pause it.
  Outcome other = env_.Run({"--profile", "other", "task", "pause", made_.task.handle},
                           {.program = made_.executable, .dir = repo_.root()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("task service or profile mismatch"), std::string::npos) << other.err;
  EXPECT_FALSE(load().paused);

  Outcome noAllow = task("consent");
  EXPECT_EQ(noAllow.status, 1);
  EXPECT_NE(noAllow.err.find("--allow requires the user's explicit approval"), std::string::npos) << noAllow.err;

  // The two flags contradict each other; neither wins, and no result is printed.
  Outcome both = task("codex-policy", std::nullopt, {"--allow", "--decline"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");

  // A paused task reports that and runs nothing else.
  ASSERT_EQ(TextField(ParsedResult(task("pause")), "state"), "paused");
  Outcome finish = task("finish");
  EXPECT_EQ(finish.status, 0) << finish.err;
  EXPECT_EQ(TextField(ParsedResult(finish), "state"), "paused");
  // The pause flag and the stage are separate fields: pausing leaves the stage at "ready", so
  // resume has nothing to restore.
  EXPECT_EQ(load().stage, "ready");
  EXPECT_EQ(TextField(ParsedResult(task("resume")), "state"), "resumed");

}

TEST_F(TaskE2E, LoginShowsThePageAndEndsOnceTheBrowserAllows) {
  standin::SetManagedSetupFlow(*srv_, {.AwaitBrowser = true});
  // A wait of zero returns the page at once. The browser's decision is made further down in this
  // same thread, so a command that waited for it here would hold up the very step it needs.
  Outcome asked = task("login", std::nullopt, {"--wait", "0s"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  base::JSON r = ParsedResult(asked);
  ASSERT_EQ(TextField(r, "state"), "approval_required") << asked.out;
  const std::string page = TextField(r, "url");
  const std::string prefix = srv_->Origin() + "/cli/setup#request=";
  // Checked here as well as in DecideOnSetupPage, because an ASSERT failing inside that helper
  // would not end this test.
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  EXPECT_NE(TextField(r, "display_markdown").find("[" + page + "](" + page + ")"), std::string::npos);

  // The browser: the page, then the user's Allow on it.
  testing::DecideOnSetupPage(*srv_, page, "allow");

  // A Codex approval also covers the reviewer policy, which a waiting
  // login leaves for a later call.
  Outcome done = task("login", std::nullopt, {"--wait", "45s"});
  ASSERT_EQ(done.status, 0) << done.err;
  r = ParsedResult(done);
  EXPECT_EQ(TextField(r, "state"), "onboarding_incomplete") << done.out;
  EXPECT_EQ(r["authenticated"], true);
  EXPECT_EQ(r["upload_approved"], true);
  EXPECT_EQ(load().account_id, "acct_standin_default");
  // This flag stays set after the browser's approval, which fits the onboarding_incomplete state
  // although sign-in and upload approval are both done.
  EXPECT_TRUE(load().onboarding_pending);

  Outcome tooLong = task("login", std::nullopt, {"--wait", "46s"});
  EXPECT_EQ(tooLong.status, 0) << tooLong.err;
  EXPECT_EQ(TextField(ParsedResult(tooLong), "state"), "onboarding_incomplete");
}

TEST_F(TaskE2E, ASecondCommandOnTheTaskFailsAtOnce) {
  // The test process itself holds the task's lock while the command runs in another process, so
  // the refusal shows that the lock works across processes.
  auto held = made_.store.Lock(made_.task.handle);
  ASSERT_TRUE(held) << held.error().message();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = task("status");
  // The bound tells failing at once from waiting for the lock, which this process would not
  // release until the command returned. It leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("is in use by another command; retry after it finishes"), std::string::npos) << o.err;
  // Closing releases the lock. The status that follows succeeds, so the refused command left the
  // task usable.
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(task("status").status, 0);
}

TEST_F(TaskE2E, RespondRefusesAnythingButOneArrayOfKnownKeys) {
  consent();
  // An id of plausible shape that belongs to no review. The entry is well formed, so each case
  // below fails for its own defect, and the last call gets past parsing with the same entry.
  const std::string lead(64, 'a');
  const std::string entry =
      fmt::format(R"({{"lead_id":"{}","status":"fixed","agrees":true,"reason":"done"}})", lead);
  // 256 KiB and one byte of an otherwise well-formed array: the tail past
  // the limit is never read.
  std::string oversized = "[" + entry + std::string(262145 - entry.size() - 2, ' ') + "]";
  // With an entry of n bytes the sum is 1 + n + (262145 - n - 2) + 1 = 262145, one more than 256 *
  // 1024. The byte past the limit is the closing bracket, so what is read is an unclosed array,
  // hence "unexpected end of JSON input".
  ASSERT_EQ(oversized.size(), 262145u);
  struct Case {
    const char* name;
    std::string input;
    std::string cause;
  };
  // Each cause is only a fragment to look for in the error. The "second value" case starts with a
  // valid array, so it passes only if the input after the first value is examined too.
  const std::vector<Case> cases = {
      {"object", entry, "cannot"},
      {"unknown key",
       fmt::format(R"([{{"lead_id":"{}","status":"fixed","agrees":true,"reason":"r","extra":1}}])", lead),
       "unknown field \"extra\""},
      {"second value", "[" + entry + "] []", "expected one JSON response array"},
      {"over the limit", oversized, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = task("respond", c.input);
    ASSERT_EQ(o.status, 0) << o.err;
    base::JSON r = ParsedResult(o);
    EXPECT_EQ(TextField(r, "state"), "operation_failed");
    const std::string error = TextField(r, "error");
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(kResponsesExample)) << error;
    // The stored error is the whole printed text, example included. Each case overwrites the one
    // before, so a save that was skipped would show as the previous case's error.
    EXPECT_EQ(load().last_error, error);
  }
  // The same array within the limit reaches the engine.
  Outcome within = task("respond", "[" + entry + "]");
  // Nothing was submitted, so there is no review to answer. This error comes from the task's state
  // and shows that the input itself was accepted.
  EXPECT_EQ(TextField(ParsedResult(within), "error"), "review results are not ready");
}

// Every event carries the Bash tool fields, even those without a tool, such as Stop. Building it
// as JSON and not by joining strings keeps paths correctly escaped.
std::string hookEvent(const std::string& event, const std::string& cwd, const std::string& session = "s1") {
  return base::Write(base::JSON{{"hook_event_name", event}, {"cwd", cwd}, {"session_id", session},
                                {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}});
}

TEST_F(TaskE2E, HookEventsReraiseTheLastErrorOnlyAfterToolUseAndAtStop) {
  consent();
  managed::Task t = load();
  // Saving the error straight into the record stands for an earlier failed submission, without
  // having to make one fail.
  t.last_error = "review_submission failed; check service connectivity and retry the same task";
  ASSERT_TRUE(made_.store.Save(t));

  // The event comes from a subdirectory, which counts as the task's checkout; the user's home
  // directory, tried at the end, does not.
  Outcome pre = task("hook", hookEvent("PreToolUse", repo_.root() + "/src"));
  ASSERT_EQ(pre.status, 0) << pre.err;
  EXPECT_EQ(TextField(ParsedResult(pre), "state"), "ready") << pre.out;
  EXPECT_TRUE(load().hook_activated);
  EXPECT_EQ(load().last_error, t.last_error);

  // Both events expect the same text, so raising the error after PostToolUse must not clear it
  // before Stop.
  for (const char* event : {"PostToolUse", "Stop"}) {
    SCOPED_TRACE(event);
    Outcome o = task("hook", hookEvent(event, repo_.root()));
    ASSERT_EQ(o.status, 0) << o.err;
    base::JSON r = ParsedResult(o);
    EXPECT_EQ(TextField(r, "state"), "operation_failed");
    EXPECT_EQ(TextField(r, "error"), t.last_error);
  }
  // While the error stands, it is reported instead of submitting: not even Stop has sent a review.
  EXPECT_TRUE(srv_->Requests("/v1/reviews/workspace").empty());

  // An explicit command that succeeds clears it; then a Stop submits and
  // polls once, and a review still pending is left unfinished.
  repo_.write("src/app.c", "int main(void) {\n  // TODO check the arguments\n  return 0;\n}\n");
  ASSERT_EQ(TextField(ParsedResult(task("status")), "state"), "ready");
  EXPECT_EQ(load().last_error, "");
  // The stand-in names its reviews in order; this one keeps it pending.
  srv_->Script("GET", "/v1/reviews/workspace/wr_1",
               {standin::Reply::JSON(200, R"({"id":"wr_1","status":"pending","early_assessment":null})")});
  // This one event takes the task from "ready" to "review_pending". The reply for wr_1 is scripted
  // beforehand because the poll follows the submission within the same process.
  Outcome stop = task("hook", hookEvent("Stop", repo_.root()));
  ASSERT_EQ(stop.status, 0) << stop.err;
  base::JSON r = ParsedResult(stop);
  EXPECT_EQ(TextField(r, "state"), "review_pending") << stop.out;
  EXPECT_EQ(load().stage, "review_pending");

  Outcome elsewhere = task("hook", hookEvent("PreToolUse", env_.Home()));
  EXPECT_EQ(TextField(ParsedResult(elsewhere), "error"), "hook checkout does not match task");
  Outcome unknown = task("hook", hookEvent("SessionStart", repo_.root()));
  EXPECT_EQ(TextField(ParsedResult(unknown), "error"), "unsupported hook event");
}

// Hook events read their task without the journaled diff: one that marks
// the hook saves the journal as it was, one that changes nothing writes
// nothing, and a tool end sends from the whole record.
TEST_F(TaskE2E, HookEventsKeepTheJournaledDiff) {
  consent();
  // Quotes and backslashes in the change, so that the journal holds escapes.
  repo_.write("src/app.c", "int main(void) {\n  puts(\"a \\\"quoted\\\" \\\\ path\");\n  return 0;\n}\n");
  srv_->Script("GET", "/v1/reviews/workspace/wr_1",
               {standin::Reply::JSON(200, R"({"id":"wr_1","status":"pending","early_assessment":null})")});
  Outcome submitted = task("submit");
  ASSERT_EQ(TextField(ParsedResult(submitted), "state"), "review_pending") << submitted.out;
  // This snapshot is the reference for every later comparison of the submission.
  const managed::Task journaled = load();
  ASSERT_TRUE(journaled.submission);
  ASSERT_NE(journaled.submission->Diff.find("quoted"), std::string::npos) << journaled.submission->Diff;
  // The mark must still be missing, or the first PreToolUse below would have nothing to save and
  // would not test the rewriting of the journal.
  ASSERT_FALSE(journaled.hook_activated);
  const std::string path = made_.store.TaskPath(made_.task.handle);

  // The review id is checked along with the state, so an event that reads the record without its
  // diff must still know the rest of it.
  auto answer = [&](const char* event) {
    Outcome o = task("hook", hookEvent(event, repo_.root()));
    EXPECT_EQ(o.status, 0) << o.err;
    base::JSON r = ParsedResult(o);
    EXPECT_EQ(TextField(r, "state"), "review_pending") << o.out;
    EXPECT_EQ(TextField(r["review"], "id"), journaled.review->ID) << o.out;
    EXPECT_EQ(TextField(r, "error"), "") << o.out;
  };
  answer("PreToolUse");
  const managed::Task marked = load();
  EXPECT_TRUE(marked.hook_activated);
  ASSERT_TRUE(marked.submission);
  EXPECT_TRUE(marked.submission->Diff == journaled.submission->Diff);
  // The encoded form covers the submission's other fields as well as the diff.
  EXPECT_EQ(watch::Encode(*marked.submission), watch::Encode(*journaled.submission));

  // The file is compared byte for byte because load() would hide a rewrite that escapes or orders
  // the same content differently.
  const std::string bytes = testing::ReadFile(path);
  answer("PreToolUse");
  answer("UserPromptSubmit");
  EXPECT_TRUE(testing::ReadFile(path) == bytes);

  // A tool end reads the journal back, which writes nothing: the account
  // the command confirmed is still recorded.
  managed::Task unbound = load();
  const std::string account = unbound.account_id;
  ASSERT_FALSE(account.empty());
  // Removing the account gives the tool end something to save. Its return proves that the record
  // was written, and the submission compared after it must have survived that write.
  unbound.account_id.clear();
  ASSERT_TRUE(made_.store.Save(unbound));
  answer("PostToolUse");
  const managed::Task after = load();
  EXPECT_EQ(after.account_id, account);
  ASSERT_TRUE(after.submission);
  EXPECT_EQ(watch::Encode(*after.submission), watch::Encode(*journaled.submission));
}

TEST_F(TaskE2E, HasPermissionAnswersForManagedConsent) {
  // Names the repository and not the task, and runs the built program and not the task's release,
  // so the answer has to come from the consent recorded for the checkout.
  auto ask = [&] {
    return env_.Run({"has-permission", "--managed", "--agent", "codex", "--json", repo_.root()}, {.dir = repo_.root()});
  };
  Outcome before = ask();
  ASSERT_EQ(before.status, 0) << before.err;
  base::JSON r = ParsedResult(before);
  EXPECT_EQ(r["approved"], false);
  // Without approval the key is absent altogether, not null or an empty object.
  EXPECT_FALSE(r.contains("consent"));
  consent();
  Outcome after = ask();
  ASSERT_EQ(after.status, 0) << after.err;
  r = ParsedResult(after);
  EXPECT_EQ(r["approved"], true);
  EXPECT_EQ(TextField(r, "repository"), made_.task.repo);
  EXPECT_EQ(TextField(r["consent"], "source"), "explicit_cli_approval");
  EXPECT_EQ(TextField(r["consent"], "account"), load().account_id);
}

// Commands killed at random moments while they save a record holding a
// journaled diff of a few megabytes: whatever the moment, the task loads.
TEST_F(TaskE2E, CommandsKilledWhileSavingLeaveALoadableTask) {
  int kills = 20;
  // The variable replaces the count when it holds a positive number. atoi gives 0 for text that is
  // no number, so such a value leaves the 20 in place.
  if (const char* more = std::getenv("VELMOR_MANAGED_KILLS"); more != nullptr && std::atoi(more) > 0) {
    kills = std::atoi(more);
  }
  managed::Task t = load();
  t.submission = ferrowick::WorkspaceSubmission{};
  // The size makes a save long enough for kills to land within it, and gives the final check a
  // known length.
  t.submission->Diff = std::string(4 * 1024 * 1024, 'x');
  ASSERT_TRUE(made_.store.Save(t));

  const std::vector<std::string> environment = env_.Environment();
  // Even rounds pause and odd ones resume, so consecutive commands ask for opposite values of the
  // flag.
  auto start = [&](int i) {
    return base::Child::Start(
        base::Context::Background(),
        {.argv = {made_.executable, "task", i % 2 == 0 ? "pause" : "resume", made_.task.handle},
         .env = environment,
         .dir = repo_.root()});
  };
  // The kills land anywhere within the time one whole command takes.
  const auto begun = std::chrono::steady_clock::now();
  // One undisturbed run measures the time from start to exit and shows that the command works with
  // a record of this size.
  auto whole = start(1);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->Wait(base::Context::Background())->exit_code, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);

  // The fixed seed repeats the same random sequence, but the delays are scaled to the measured
  // time: a run of 30 ms gives delays from 0 to 30000 microseconds, both ends included.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> delay(0, span.count());
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE(i);
    auto child = start(i);
    ASSERT_TRUE(child) << child.error().message();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    child->Kill();
    (void)child->Wait(base::Context::Background());  // killed, or done just before
    managed::Task after = load();
    ASSERT_EQ(after.handle, made_.task.handle);
    // The full length rules out a cut-off diff. The pause flag is not checked, since a kill may
    // come before or after the save and either value is right.
    ASSERT_EQ(after.submission->Diff.size(), 4u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace velmor::task_e2e
