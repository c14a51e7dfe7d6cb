#include "managed/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "ferrowick/service.h"
#include "managed/identity.h"
#include "selfupdate/installation.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/server.h"
#include "standin/workspace_reviews.h"
#include "support/command_env.h"
#include "support/fake_service.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace engine_test {

using testing::gitrepo::Repo;

// Evaluates the expression once and keeps its result alive for the message. ASSERT_TRUE returns
// from the enclosing function, so this fits only functions returning void. The do/while makes it a
// single statement, so it can be the body of an unbraced loop.
#define ASSERT_STEP_OK(expr)                                  \
  do {                                                        \
    auto&& ok_ = (expr);                                      \
    ASSERT_TRUE(ok_) << #expr << ": " << ok_.error().message(); \
  } while (0)

// A loopback port nothing listens on.
int closedPort() {
  // The socket is bound but never put into listening, and it is closed before the port is
  // returned, so a connection to that port finds no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one; getsockname
  // then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells a file left alone from one replaced by a new file of the same name, even when the bytes
// are equal. A write into the existing file would keep the number, so this sees only saves that
// put a new file in its place.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A task of a real repository with one committed file, saved as prepare
// leaves it, driven by an engine over the stand-in, on a clock the test
// moves.
class ManagedEngine : public ::testing::Test {
 protected:
  // The order matters: the server's URL goes into both the task and the engine, and the commit
  // must exist before the task is saved because it becomes the task's base.
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    auto login = standin::IssueLogin(*srv, "");
    ASSERT_TRUE(login);
    token = (*login)["token"].get<std::string>();
    repo.write("main.c", "int main(void) { return 0; }\n");
    repo.commitAll("base");
    made = testing::SaveManagedTask(env, {.repo = repo.root(), .api = srv->BaseURL(), .program = "/bin/true"});
    ASSERT_FALSE(made.task.handle.empty());
    // Reads the fixture's clock at every call, so changing `now` later is enough to move time. It
    // has to be set before NewEngine, which takes the store by value and would otherwise hold a
    // copy without this clock.
    made.store.now = [this] { return now; };
    task = made.task;
    engine = NewEngine(made.store, ferrowick::NewService(srv->BaseURL()), env.Env());
  }

  // Reloads the task as the next command would.
  Task Reloaded() {
    // Goes through the store rather than the task in memory, so an expectation on the result
    // proves that the engine saved the change.
    auto t = made.store.Load(task.handle);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Task{};
  }

  // Counts only POSTs, because the claim under test is usually that no second review was started.
  std::vector<standin::RecordedRequest> Starts() const {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : srv->Requests("/v1/reviews/workspace")) {
      if (r.Method == "POST") out.push_back(r);
    }
    return out;
  }

  // EXPECT does not stop the test, so with no start recorded the caller gets an empty JSON value
  // instead of a read past the end of the vector.
  base::JSON LastStartBody() const {
    auto starts = Starts();
    EXPECT_FALSE(starts.empty());
    return starts.empty() ? base::JSON() : base::Parse(starts.back().Body).value();
  }

  // Needs a task whose submission was accepted: task.review is unset before that and is
  // dereferenced unchecked.
  std::string ReviewPath() const { return "/v1/reviews/workspace/" + task.review->ID; }

  // Every lead of the ready review answered as fixed.
  std::vector<Response> FixedAll() const {
    // Needs a review whose quick assessment has arrived. Each answer sets agrees to true because
    // ValidateResponse refuses "fixed" without it; an assessment without leads gives an empty
    // list.
    std::vector<Response> out;
    for (const auto& lead : task.review->Early->Leads) {
      out.push_back({.lead_id = lead.ID, .status = "fixed", .reason = "Finished the marked code.", .agrees = true});
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server, declared first, outlives the engine
  // that holds its URL.
  std::unique_ptr<standin::StandIn> srv;
  std::string token;
  testing::CommandEnv env;
  Repo repo;
  testing::SavedManagedTask made;
  Task task;
  Engine engine;
  base::Time now = base::Time::Unix(1797000000);
  base::Context ctx = base::Context::Background();
};

// The fixture's task is pinned to a release its installer would accept as
// it stands.
TEST_F(ManagedEngine, FixtureTaskIsPinnedToAReadyRelease) {
  // Asks the updater about the release under the test's home directory, so the fixture is checked
  // by the same code that judges an installed release.
  auto installed = selfupdate::Updater{.side_by_side = true, .home = env.Home()}.Check(testing::kManagedTestRelease);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->state, "ready");
  EXPECT_EQ(installed->path, made.executable);
  Task stored = Reloaded();
  EXPECT_EQ(stored.runtime_home, env.Home());
  EXPECT_EQ(stored.release, testing::kManagedTestRelease);
  EXPECT_EQ(stored.base, repo.head());
  // The stored id is the resolved path of the .git directory, so the expected side is resolved
  // too; otherwise a temporary directory reached through a symlink would not match.
  EXPECT_EQ(stored.repository_id, std::filesystem::canonical(repo.root() + "/.git").string());
  EXPECT_EQ(stored.stage, "ready");
  EXPECT_EQ(stored.purpose, "coding");
}

// Follows one task through its whole life: submitted, pending, one lead found, answered, finished,
// then edited and submitted as revision 2. No step can be moved, as each expectation depends on
// the stage and request counts left by those before it.
TEST_F(ManagedEngine, SubmitStatusRespondFinishAndANewRevisionAfterAnEdit) {
  repo.write("main.c", "int main(void) {\n  // TODO: handle arguments\n  return 0;\n}\n");
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kReviewPending);
  EXPECT_EQ(task.revision, 1);
  EXPECT_TRUE(task.last_error.empty());
  EXPECT_EQ(Reloaded().stage, stage::kReviewPending);
  EXPECT_EQ(Reloaded().updated.UnixNanos(), now.UnixNanos());

  base::JSON sent = LastStartBody();
  // The id is built from the handle and the revision, so sending the same revision again names the
  // same review instead of creating another.
  EXPECT_EQ(sent["review_id"], "managed-" + task.handle + "-1");
  EXPECT_EQ(sent["review_group_id"], task.handle);
  EXPECT_EQ(sent["revision"], 1);
  EXPECT_EQ(sent["scrutin_threshold"], 80);
  EXPECT_EQ(sent["review_scope"], "diff");
  EXPECT_EQ(sent["scrutin"], true);
  EXPECT_EQ(sent["review_continuity"], true);
  EXPECT_TRUE(sent["hypotheses"].is_null());
  EXPECT_FALSE(sent.contains("full_review"));
  // The turn id is the revision written as a string, so revision 1 travels as "1" and the next as
  // "2".
  EXPECT_EQ(sent["user_request"],
            (base::JSON{{"prompt", task.prompt}, {"session_id", task.handle}, {"turn_id", "1"}}));
  // Compared as a whole map, so an extra client field fails the test just as a missing or changed
  // one does. The version sent is the release the task is pinned to.
  EXPECT_EQ((sent["client"].get<std::map<std::string, std::string>>()),
            (std::map<std::string, std::string>{{"name", "Velmor managed CLI"},
                                                {"agent", "codex"},
                                                {"task_id", task.handle},
                                                {"cli_version", testing::kManagedTestRelease},
                                                {"bootstrap_protocol", "2"}}));
  // The leading plus sign shows the direction of the diff: from the base commit to the checkout.
  EXPECT_NE(sent["diff"].get<std::string>().find("+  // TODO: handle arguments"), std::string::npos);
  EXPECT_EQ(sent["branch"], "main");

  // Pending: nothing to answer yet, and submitting again starts nothing.
  EXPECT_EQ(engine.Respond(ctx, token, task, {}).error().message(), "review results are not ready");
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(Starts().size(), 1u);

  // A review that has not moved is not written again (hooks ask on every
  // tool call).
  const ino_t pending = inodeOf(made.store.TaskPath(task.handle));
  srv->Script("GET", ReviewPath(), {standin::Reply::JSON(200, watch::Encode(*task.review))});
  // Moves the clock by five seconds so that an unwanted save would also show in the record's
  // timestamp, not only in the inode.
  now = base::Time::Unix(1797000005);
  ASSERT_STEP_OK(engine.Status(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kReviewPending);
  EXPECT_EQ(inodeOf(made.store.TaskPath(task.handle)), pending);
  EXPECT_EQ(Reloaded().updated.UnixNanos(), base::Time::Unix(1797000000).UnixNanos());

  ASSERT_STEP_OK(engine.Status(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kResponsesRequired);
  EXPECT_EQ(Reloaded().updated.UnixNanos(), now.UnixNanos());
  ASSERT_TRUE(task.review->Early);
  ASSERT_EQ(task.review->Early->Leads.size(), 1u);
  EXPECT_EQ(task.review->Early->Leads[0].ID, standin::WorkspaceLeadID(task.review->ID, 0));
  // An unanswered review starts no new revision and writes nothing.
  const ino_t before = inodeOf(made.store.TaskPath(task.handle));
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  // Submit succeeds here without doing anything, so the success alone proves nothing; the
  // unchanged inode and the unchanged number of starts do.
  EXPECT_EQ(inodeOf(made.store.TaskPath(task.handle)), before);
  EXPECT_EQ(Starts().size(), 1u);
  // Finish goes by recorded responses: with one lead and no answer it refuses, and the task can
  // still be answered afterwards.
  EXPECT_EQ(engine.Finish(ctx, token, task).error().message(), "record every finding response before finishing");

  ASSERT_STEP_OK(engine.Respond(ctx, token, task, FixedAll()));
  EXPECT_EQ(task.stage, stage::kReviewed);
  EXPECT_EQ(srv->Requests(ReviewPath() + "/feedback").size(), 1u);
  Task stored = Reloaded();
  ASSERT_EQ(stored.responses.size(), 1u);
  EXPECT_TRUE(stored.responses.begin()->second.sent);
  // Responses are keyed by review id and lead id joined with a colon, which keeps the answers of
  // one revision apart from those of another.
  EXPECT_EQ(stored.responses.begin()->first, task.review->ID + ":" + task.review->Early->Leads[0].ID);

  ASSERT_STEP_OK(engine.Finish(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kComplete);
  EXPECT_EQ(Reloaded().stage, stage::kComplete);
  // Acknowledged responses are not sent again.
  EXPECT_EQ(srv->Requests(ReviewPath() + "/feedback").size(), 1u);

  // A further edit on the answered review is the same task's next revision.
  repo.write("main.c", "int main(void) { return 1; }\n");
  // The task is already complete at this point. Completion is no dead end: a changed checkout
  // takes the same task on to revision 2.
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kReviewPending);
  EXPECT_EQ(task.revision, 2);
  EXPECT_EQ(LastStartBody()["review_id"], "managed-" + task.handle + "-2");
  EXPECT_EQ(LastStartBody()["user_request"]["turn_id"], "2");
  EXPECT_EQ(Starts().size(), 2u);
  // Each save restamps the record in place: the file is still the record's
  // one encoding.
  const std::string file = testing::ReadFile(made.store.TaskPath(task.handle));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both full records.
  EXPECT_TRUE(file == watch::Encode(Reloaded()));
  // The clock was last set to 1797000005, whose time of day is 14:40:05 UTC, so the stamp must
  // come from the store's clock and not from the system's.
  EXPECT_NE(file.find(",\"updated\":\"2026-12-11T14:40:05Z"), std::string::npos) << file.substr(0, 1200);
}

// SubmitCaptures and Submit decide separately whether the checkout is read, so they must agree.
// Each kind of task is put to both, and the prediction is compared with whether the capture really
// ran.
TEST_F(ManagedEngine, SubmitCapturesSaysWhenSubmitCaptures) {
  // The task commands start a submission's capture early on its word.
  int captures = 0;
  // Failing after the count ends the submission at the capture, so the cases that reach it upload
  // nothing and start no review.
  engine.capture = [&captures](const base::Context&, const Task&) -> base::Result<sourcesnapshot::Capture> {
    captures++;
    return base::Fail("counted");
  };
  Task onboarding = task;
  onboarding.onboarding_pending = true;
  Task setup = task;
  setup.purpose = "setup";
  Task submitting = task;
  submitting.stage = stage::kSubmitting;
  Task pending = task;
  pending.stage = stage::kReviewPending;
  pending.review = ferrowick::WorkspaceReview{.ID = "review-pending"};
  const std::vector<std::pair<const char*, Task>> cases = {
      {"ready", task}, {"onboarding", onboarding}, {"setup", setup}, {"submitting", submitting}, {"pending", pending}};
  // Each pair is copied, because Submit changes the task it is given.
  for (auto [name, t] : cases) {
    const bool says = SubmitCaptures(t);
    // The counter runs on across the cases, so only its growth during this one Submit counts.
    const int before = captures;
    (void)engine.Submit(ctx, token, t);
    EXPECT_EQ(says, captures > before) << name;
  }
  // Guards the loop against passing emptily: if nothing ever captured and the prediction were
  // always false, each case would still agree.
  EXPECT_TRUE(SubmitCaptures(task));
}

TEST_F(ManagedEngine, NoChangesCompletesWithoutUploadingAndAnEditBlocksFinish) {
  // The fixture leaves the checkout exactly as committed, so the capture equals the base and the
  // submission ends before any request is made.
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kNoChanges);
  EXPECT_TRUE(Reloaded().no_changes);
  EXPECT_TRUE(srv->Requests().empty());

  // A file git does not track yet counts as a change too, so Finish must look at the checkout
  // again and not rely on the recorded no_changes.
  repo.write("extra.txt", "new\n");
  EXPECT_EQ(engine.Finish(ctx, token, task).error().message(), "checkout changed; submit this task before finishing");
  // Removing the file restores the base state, and the same task then finishes: the earlier
  // refusal left nothing behind that blocks it.
  std::filesystem::remove(repo.path("extra.txt"));
  ASSERT_STEP_OK(engine.Finish(ctx, token, task));
  EXPECT_EQ(Reloaded().stage, stage::kComplete);
  EXPECT_TRUE(srv->Requests().empty());
}

// The review's git must be the task's repository's, whatever GIT_*
// variables the agent's shell exported.
TEST_F(ManagedEngine, GitVariablesOfTheCallerNeverRedirectTheCapture) {
  Repo other;
  other.write("other.txt", "other\n");
  other.commitAll("other");
  // Git gives these two variables precedence over the directory it runs in. If they reached the
  // capture, the diff would be taken in the other repository.
  const base::Environment e = env.Env().With("GIT_DIR", other.root() + "/.git").With("GIT_WORK_TREE", other.root());
  engine = NewEngine(made.store, ferrowick::NewService(srv->BaseURL()), e);
  repo.write("main.c", "int main(void) { return 2; }\n");
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  const std::string diff = LastStartBody()["diff"].get<std::string>();
  // Both checks are needed: the edit must appear, which shows that the task's repository was read,
  // and the other repository's file must not.
  EXPECT_NE(diff.find("return 2;"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("other.txt"), std::string::npos) << diff;
}

TEST_F(ManagedEngine, AResponseListIsRefusedWholeAndStoresNothing) {
  repo.write("main.c", "// TODO: one\n// FIXME: two\n");
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  ASSERT_STEP_OK(engine.Status(ctx, token, task));
  ASSERT_EQ(task.review->Early->Leads.size(), 2u);
  const std::string a = task.review->Early->Leads[0].ID;
  const std::string b = task.review->Early->Leads[1].ID;
  // Stands first in each refused list, so an implementation that stored answers one by one would
  // already have kept it before reaching the bad entry.
  const Response good{.lead_id = a, .status = "fixed", .reason = "Done.", .agrees = true};
  // The entries fail for different reasons: a lead answered twice, a lead of another review, and a
  // missing agreement. The foreign id is a SHA-256 in hex and so has the required 64 characters;
  // it passes the length check and fails only because this review has no such lead.
  struct Case {
    std::vector<Response> list;
    std::string error;
  } cases[] = {
      {{good, {.lead_id = a, .status = "deferred", .reason = "Later."}},
       "response does not identify a unique lead in this review"},
      {{good, {.lead_id = base::Sha256Hex("another review's lead"), .status = "deferred", .reason = "x"}},
       "response does not identify a unique lead in this review"},
      {{good, {.lead_id = b, .status = "dismissed", .reason = "Not a problem."}}, "dismissed requires agrees=false"},
  };
  const std::string before = testing::ReadFile(made.store.TaskPath(task.handle));
  for (const Case& c : cases) {
    auto st = engine.Respond(ctx, token, task, c.list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // A refused list must leave no trace in any of three places: the task in memory, the bytes on
  // disk and the requests sent to the service.
  EXPECT_TRUE(task.responses.empty());
  EXPECT_TRUE(testing::ReadFile(made.store.TaskPath(task.handle)) == before);
  EXPECT_TRUE(srv->Requests(ReviewPath() + "/feedback").empty());

  // A partial list is taken; the stage says what is still owed.
  ASSERT_STEP_OK(engine.Respond(ctx, token, task, {{.lead_id = b, .status = "deferred", .reason = "Later."}}));
  // One of two leads is answered, by deferral, so the other still holds the task at this stage.
  EXPECT_EQ(task.stage, stage::kResponsesRequired);
  // Retry is for a failed review or an unsent submission. This review succeeded and only lacks
  // answers, so the error points to those and to finishing.
  EXPECT_EQ(engine.Retry(ctx, token, task).error().message(),
            "review has completed; record any outstanding finding responses and run velmor task finish " +
                task.handle);
}

TEST(ManagedResponses, ValidateResponseChecksLeadReasonStatusAndAgreement) {
  const std::string lead(64, 'a');
  // The table probes both sides of each limit: a reason of 2000 bytes passes and 2001 fails, and a
  // lead id of 63 bytes fails. A dismissal with agrees left unset is refused as well, because an
  // empty optional is not equal to false. The passing case with sent set shows that an incoming
  // value for it is ignored.
  struct Case {
    Response r;
    std::string error;  // "" passes
  } cases[] = {
      {{.lead_id = lead, .status = "deferred", .reason = "later"}, ""},
      {{.lead_id = lead, .status = "dismissed", .reason = "no", .agrees = false}, ""},
      {{.lead_id = lead, .status = "fixed", .reason = std::string(2000, 'r'), .agrees = true, .sent = true}, ""},
      {{.lead_id = lead.substr(1), .status = "deferred", .reason = "x"},
       "response requires lead_id and evidence up to 2000 bytes"},
      {{.lead_id = lead, .status = "deferred", .reason = " \n\t"},
       "response requires lead_id and evidence up to 2000 bytes"},
      {{.lead_id = lead, .status = "fixed", .reason = std::string(2001, 'r'), .agrees = true},
       "response requires lead_id and evidence up to 2000 bytes"},
      {{.lead_id = lead, .status = "dismissed", .reason = "no"}, "dismissed requires agrees=false"},
      {{.lead_id = lead, .status = "fixed", .reason = "yes", .agrees = false}, "fixed requires agrees=true"},
      {{.lead_id = lead, .status = "wontfix", .reason = "x", .agrees = true}, "unknown response status"},
  };
  for (const Case& c : cases) {
    auto st = ValidateResponse(c.r);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.r.status << " " << c.r.reason.size();
  }
}

// A failed send leaves the journaled submission: status answers the
// recorded error without asking the service, and submit sends the same
// request again.
TEST_F(ManagedEngine, AFailedSendStaysSubmittingAndResendsTheSameReview) {
  repo.write("main.c", "int main(void) { return 3; }\n");
  srv->Script("POST", "/v1/reviews/workspace", {standin::ErrorReply(503, "unavailable", "try later")});
  auto failed = engine.Submit(ctx, token, task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("review_submission failed: request failed: 503 Service Unavailable", 0), 0u)
      << failed.error().message();
  // A 503 is an answer from the service, so no host is named; among answers, NetworkError does
  // that only for a 403 without an error code.
  EXPECT_EQ(failed.error().As<ConnectionError>(), nullptr);
  EXPECT_EQ(Reloaded().stage, stage::kSubmitting);
  // The command records the failure.
  task.last_error = failed.error().message();
  ASSERT_STEP_OK(made.store.Save(task));

  // Clears the history so that the counts below cover only the repeated status and the resend.
  srv->ClearRequests();
  auto repeated = engine.Status(ctx, token, task);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), task.last_error);
  EXPECT_TRUE(srv->Requests().empty());

  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kReviewPending);
  EXPECT_TRUE(Reloaded().last_error.empty());
  ASSERT_EQ(Starts().size(), 1u);
  // The id still ends in 1: a resend does not use up a revision.
  EXPECT_EQ(LastStartBody()["review_id"], "managed-" + task.handle + "-1");
  // Nothing was captured or uploaded again.
  EXPECT_EQ(srv->Requests().size(), 1u);
}

// Status polls and hook events read the task without its journal; a send
// they make must still carry the journaled diff, and a new submission must
// not take the old one's.
TEST_F(ManagedEngine, ATaskReadWithoutItsJournalSendsItWhole) {
  repo.write("main.c", "int main(void) { return 6; }\n");
  srv->Script("POST", "/v1/reviews/workspace", {standin::ErrorReply(503, "unavailable", "try later")});
  ASSERT_FALSE(engine.Submit(ctx, token, task));
  // The full diff as saved at the failed send, kept to compare with what a task loaded without it
  // later sends.
  const std::string journaled = Reloaded().submission->Diff;
  ASSERT_NE(journaled.find("return 6"), std::string::npos);

  auto light = made.store.LoadWithoutJournal(task.handle);
  ASSERT_TRUE(light) << light.error().message();
  // No error was recorded after this failed send, unlike in the test above, so Status does not
  // stop at an old error and makes the send itself.
  ASSERT_STEP_OK(engine.Status(ctx, token, *light));
  EXPECT_EQ(light->stage, stage::kReviewPending);
  EXPECT_EQ(LastStartBody()["diff"], journaled);
  // The light task was saved after the send, and that save must not wipe the diff it never loaded.
  EXPECT_EQ(Reloaded().submission->Diff, journaled);

  // Answered and edited again: the next revision journals only its own diff.
  task = Reloaded();
  while (task.stage == stage::kReviewPending) ASSERT_STEP_OK(engine.Status(ctx, token, task));
  ASSERT_STEP_OK(engine.Respond(ctx, token, task, FixedAll()));
  repo.write("main.c", "int main(void) { return 7; }\n");
  light = made.store.LoadWithoutJournal(task.handle);
  ASSERT_STEP_OK(engine.Submit(ctx, token, *light));
  const std::string next = Reloaded().submission->Diff;
  EXPECT_NE(next.find("return 7"), std::string::npos);
  // The light task knows nothing of the old diff, so a save that carried the stored journal over
  // blindly would show up here as the previous revision's text.
  EXPECT_EQ(next.find("return 6"), std::string::npos);
  EXPECT_EQ(LastStartBody()["diff"], next);
}

TEST_F(ManagedEngine, ServiceRefusalsNameTheOperationAndAForeignForbiddenNamesTheHost) {
  repo.write("main.c", "int main(void) { return 4; }\n");
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  // A bare 403 carries no error code, so NetworkError takes it for a proxy or network policy and
  // names the host. The other two carry the service's own code and must not send the agent looking
  // for a network problem.
  struct Case {
    standin::Reply reply;
    std::string prefix;
    bool connection;
  } cases[] = {
      {standin::Reply::Status(403), "review_status failed: request failed: 403 Forbidden; check your access", true},
      {standin::ErrorReply(403, "access_denied"), "review_status failed: request failed: 403 Forbidden: access_denied",
       false},
      {standin::ErrorReply(426, "client_update_required"),
       "review_status failed: request failed: 426 Upgrade Required: this CLI version is no longer supported", false},
  };
  for (const Case& c : cases) {
    srv->Script("GET", ReviewPath(), {c.reply});
    auto st = engine.Status(ctx, token, task);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    const auto* conn = st.error().As<ConnectionError>();
    ASSERT_EQ(conn != nullptr, c.connection) << st.error().message();
    if (conn != nullptr) {
      EXPECT_EQ(conn->Host, "127.0.0.1");
    }
    // A refused poll leaves the stage as it was, so the next status command simply asks again.
    EXPECT_EQ(Reloaded().stage, stage::kReviewPending);
  }
}

TEST_F(ManagedEngine, AnUnreachableServiceNamesItsHost) {
  const std::string api = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api";
  engine = NewEngine(made.store, ferrowick::NewService(api), env.Env());
  repo.write("main.c", "int main(void) { return 5; }\n");
  auto st = engine.Submit(ctx, token, task);
  ASSERT_FALSE(st);
  // The upload is the first step to contact the service, so it is the operation named. The text
  // comes from the failed exchange's URL, reduced to its host.
  EXPECT_EQ(st.error().message(),
            "snapshot_upload failed contacting host 127.0.0.1; check network policy and retry the same task");
  const auto* conn = st.error().As<ConnectionError>();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Host, "127.0.0.1");
  // The failure came before anything was journaled, so the record still stands at revision 0 and
  // the next submit captures afresh.
  EXPECT_EQ(Reloaded().stage, "ready");
  EXPECT_EQ(Reloaded().revision, 0);

  // An error that is neither a service answer nor a failed exchange takes the general branch of
  // NetworkError.
  const base::Error full = base::Error::New("disk full");
  const base::Error unreachable = NetworkError("release_check", full);
  EXPECT_EQ(unreachable.message(), "release_check failed; check service connectivity and retry the same task");
  // The cause is kept as payload text and not wrapped, so it cannot be found through the error
  // chain.
  EXPECT_FALSE(unreachable.Is(full));
  // A result's detail says what it came from.
  EXPECT_EQ(FailureDetail(unreachable),
            "release_check failed; check service connectivity and retry the same task (disk full)");
  // This error carries a ConnectionError and no FailureCause, so the detail is the message
  // unchanged.
  EXPECT_EQ(FailureDetail(st.error()), st.error().message());
}

// A diff near the 16 MiB bound journals a record far over the 4 MiB of
// other state; the task must stay loadable and go on.
TEST_F(ManagedEngine, ATaskJournalingAFifteenMebibyteDiffLoadsAndSaves) {
  // Sixteen files under the 1 MiB a reviewed file may have.
  std::string part;
  // The quotes must be escaped in JSON, so the saved record grows beyond the size of the diff
  // itself.
  const std::string line = "if (a < b && c > d) { s = \"<&>\"; }\n";
  while (part.size() < 960 * 1024) part += line;
  // A line is 35 bytes, so the loop stops at 28087 lines or 983045 bytes, under 1 MiB. Sixteen
  // files make 15728720 bytes, just over 15 MiB, and the plus sign on every line brings the diff
  // to about 16.2 million bytes, still below the 16777216 of 16 MiB. Changing the line or the file
  // count can break either bound.
  for (int i = 0; i < 16; ++i) repo.write("big" + std::to_string(i) + ".c", part);
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  Task loaded = Reloaded();
  ASSERT_TRUE(loaded.submission) << loaded.stage;
  EXPECT_GT(loaded.submission->Diff.size(), 15u * 1024 * 1024);
  // Uses the reloaded task, so the large record is not only read but also carried through another
  // operation.
  ASSERT_STEP_OK(engine.Status(ctx, token, loaded));
  EXPECT_EQ(loaded.stage, stage::kReviewed);
}

TEST_F(ManagedEngine, IdentityOfTheStoredCredential) {
  const std::string anonymous =
      build::kAnonymousTokenPrefix + base::Base64Encode(std::string(32, 'k'), base::Base64Variant::kRawURL);
  auto account = standin::FindAccount(*srv, "");
  ASSERT_TRUE(account);
  // A missing and an empty credential both fail without a request, and an anonymous one gets its
  // id from a local hash. Only the remaining tokens need the service to say whose they are, which
  // the last column records.
  struct Case {
    std::optional<std::string> stored;
    std::string id;  // or the error
    bool asked;
  } cases[] = {
      {token, account->ID, true},
      {anonymous, "anonymous:" + base::Sha256Hex(anonymous), false},
      {std::nullopt, "account login required", false},
      {"", "account login required", false},
      {"revoked-or-unknown", "account login required", true},
  };
  for (const Case& c : cases) {
    srv->ClearRequests();
    // Also checks what it is asked for: the credential must be looked up for the task's own
    // service and profile.
    CredentialLookup lookup = [&](const std::string& api, const std::string& profile) {
      EXPECT_EQ(api, task.api);
      EXPECT_EQ(profile, task.profile);
      ferrowick::AuthLookup found;
      if (c.stored) found = {.auth = {.Token = *c.stored}, .found = true};
      return base::Result<ferrowick::AuthLookup>(found);
    };
    auto who = ManagedIdentity(ctx, lookup, task);
    EXPECT_EQ(who ? who->ID : who.error().message(), c.id);
    if (who) {
      // The credential is returned along with the id, so the caller goes on with the very token
      // that was identified.
      EXPECT_EQ(who->Credential.Token, *c.stored);
    }
    EXPECT_EQ(srv->Requests("/v1/auth/whoami").size(), c.asked ? 1u : 0u);
  }
  // A successful answer that lacks an id must be refused; accepting it would give the task an
  // empty owner.
  srv->Script("GET", "/v1/auth/whoami", {standin::Reply::JSON(200, R"({"type":"user"})")});
  CredentialLookup stored = [&](const std::string&, const std::string&) {
    return base::Result<ferrowick::AuthLookup>(ferrowick::AuthLookup{.auth = {.Token = token}, .found = true});
  };
  EXPECT_EQ(ManagedIdentity(ctx, stored, task).error().message(), "account identity missing");
  // A server error is not a login problem: it is reported as a failed account_verification, not as
  // a request to log in.
  srv->Script("GET", "/v1/auth/whoami", {standin::ErrorReply(500, "internal")});
  const std::string failed = ManagedIdentity(ctx, stored, task).error().message();
  EXPECT_EQ(failed.rfind("account_verification failed: request failed: 500", 0), 0u) << failed;
}


// The service's answers played by the test, for the checks of what it
// answers; the checkout is real, the upload answers fixed ids.
class PlayedService : public testing::FakeService {
 public:
  // Each function must be set before the engine calls it, since calling an empty std::function
  // throws. The fixture sets only start; tests that poll set get themselves.
  std::function<ferrowick::WorkspaceReview(const ferrowick::WorkspaceSubmission&)> start;
  std::function<ferrowick::WorkspaceReview()> get;
  std::vector<ferrowick::WorkspaceSubmission> started;

  base::Result<ferrowick::WorkspaceReview> StartWorkspace(const base::Context&, std::string_view,
                                                          const ferrowick::WorkspaceSubmission& sub) override {
    // Recorded before the answer is made, so attempts whose answer the engine then rejects are
    // counted too.
    started.push_back(sub);
    return start(sub);
  }
  base::Result<ferrowick::WorkspaceReview> GetWorkspace(const base::Context&, std::string_view,
                                                        std::string_view) override {
    // Ignores the id asked for, which lets a test answer with a different review and check that
    // the engine notices.
    return get();
  }
};

// What the stand-in answers to a start: Scrutin on, the deep review's mode.
ferrowick::WorkspaceReview accepted(const ferrowick::WorkspaceSubmission& sub) {
  // The least the engine accepts for a signed-in user: the submitted id echoed back and both
  // review stages confirmed. Tests spoil one field at a time from here.
  ferrowick::WorkspaceReview r;
  r.ID = sub.ReviewID;
  r.Status = "pending";
  r.URL = "https://app.example.test/review/a/b/c/1";
  r.ScrutinEnabled = true;
  r.Full = ferrowick::WorkspaceFullReview{.Enabled = true, .Status = "pending"};
  return r;
}

class PlayedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "a\n");
    repo.commitAll("base");
    // Edited after the commit, so every test starts with a checkout that has something to submit.
    repo.write("a.txt", "b\n");
    made = testing::SaveManagedTask(env,
                                    {.repo = repo.root(), .api = "https://api.example.test", .program = "/bin/true"});
    task = made.task;
    service->start = accepted;
    // Built member by member rather than through NewEngine, because only the upload is to be
    // replaced; the capture still runs git on the real repository.
    engine = Engine{.store = made.store,
                    .service = service,
                    .capture = WorkspaceCapture(env.Env()),
                    .upload = [](const base::Context&, std::string_view, const std::string&, const Task&,
                                 const sourcesnapshot::Manifest&) -> base::Result<reviewloop::UploadedSnapshots> {
                      return reviewloop::UploadedSnapshots{"repo_1", "snap_base", "snap_1"};
                    },
                    .env = env.Env()};
  }

  testing::CommandEnv env;
  Repo repo;
  testing::SavedManagedTask made;
  Task task;
  std::shared_ptr<PlayedService> service = std::make_shared<PlayedService>();
  Engine engine;
  base::Context ctx = base::Context::Background();
  const std::string token = "login-token";
  const std::string anonymous =
      build::kAnonymousTokenPrefix + base::Base64Encode(std::string(32, 'k'), base::Base64Variant::kRawURL);
};

TEST_F(PlayedEngine, AStartAnswerMustConfirmTheCredentialAndTheReviewStages) {
  // The anonymous flag in the answer must fit the token used. A login answered as anonymous is a
  // mismatch; an anonymous token answered as anonymous passes that check and then fails because
  // the deep review is switched on.
  struct Case {
    std::function<void(ferrowick::WorkspaceReview&)> answer;
    bool anonymousToken;
    std::string error;
  } cases[] = {
      {[](auto& r) { r.Anonymous = true; }, false, "review credential identity mismatch"},
      {[](auto& r) { r.ScrutinEnabled.reset(); }, false, "server did not confirm the enabled review stages"},
      {[](auto& r) { r.Full.reset(); }, false, "server did not confirm the enabled review stages"},
      {[](auto& r) { r.Anonymous = true; }, true, "anonymous review cannot enable deep review"},
  };
  for (const Case& c : cases) {
    service->start = [&](const ferrowick::WorkspaceSubmission& sub) {
      auto r = accepted(sub);
      c.answer(r);
      return r;
    };
    // The same task is used throughout: the first pass captures and journals, and the later ones
    // find it submitting and resend, even when the token differs.
    auto st = engine.Submit(ctx, c.anonymousToken ? anonymous : token, task);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(task.stage, stage::kSubmitting);
    // The answer is checked before it is recorded, so a rejected one leaves no review on the task.
    EXPECT_FALSE(task.review);
  }
  // Every attempt resent the one journaled request.
  ASSERT_EQ(service->started.size(), 4u);
  EXPECT_EQ(service->started.back().ReviewID, "managed-" + task.handle + "-1");
  EXPECT_EQ(task.revision, 1);
}

TEST_F(PlayedEngine, StatusStagesFollowTheQuickAssessment) {
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  const ferrowick::WorkspaceReview pending = *task.review;
  const ferrowick::WorkspaceLead lead{.ID = std::string(64, 'e'), .Path = "a.txt", .Line = 1};
  // The stage follows the quick assessment where there is one: a failed deep review with a ready
  // quick one still asks for responses. A failure code outweighs the status "ready", and the
  // overall status decides only while no quick assessment exists.
  struct Case {
    std::string name;
    std::function<void(ferrowick::WorkspaceReview&)> answer;
    std::string stage;
  } cases[] = {
      {"deep failed, quick ready", [&](auto& r) {
         r.Status = "failed";
         r.Full->Status = "failed";
         r.Early = ferrowick::WorkspaceAssessment{.Status = "ready", .Leads = {lead}};
       }, std::string(stage::kResponsesRequired)},
      {"quick ready without leads", [](auto& r) { r.Early = ferrowick::WorkspaceAssessment{.Status = "ready"}; },
       std::string(stage::kReviewed)},
      {"quick failed", [](auto& r) { r.Early = ferrowick::WorkspaceAssessment{.Status = "failed"}; },
       std::string(stage::kReviewFailed)},
      {"quick unavailable", [](auto& r) { r.Early = ferrowick::WorkspaceAssessment{.Status = "unavailable"}; },
       std::string(stage::kReviewFailed)},
      {"quick ready with a failure code",
       [](auto& r) { r.Early = ferrowick::WorkspaceAssessment{.Status = "ready", .FailureCode = "timeout"}; },
       std::string(stage::kReviewFailed)},
      {"expired without quick", [](auto& r) { r.Status = "expired"; }, std::string(stage::kReviewFailed)},
      {"still running", [](auto& r) { r.Status = "running"; }, std::string(stage::kReviewPending)},
  };
  for (const Case& c : cases) {
    // Puts the task back to the pending review so that no case inherits the outcome of the one
    // before.
    task.review = pending;
    task.stage = stage::kReviewPending;
    service->get = [&] {
      auto r = pending;
      // The poll answers without a URL, and the engine must keep the one it learned at the start.
      r.URL.clear();
      c.answer(r);
      return r;
    };
    ASSERT_STEP_OK(engine.Status(ctx, token, task));
    EXPECT_EQ(task.stage, c.stage) << c.name;
    EXPECT_EQ(task.review->URL, pending.URL) << c.name;
  }
  service->get = [&] {
    auto r = pending;
    r.ID = "managed-other";
    return r;
  };
  EXPECT_EQ(engine.Status(ctx, token, task).error().message(), "review identity mismatch");

  // A failed review starts over as the next revision.
  task.review = pending;
  // The task on hand still says pending, so Retry has to ask the service to learn of the failure
  // before it starts revision 2.
  service->get = [&] {
    auto r = pending;
    r.Early = ferrowick::WorkspaceAssessment{.Status = "failed"};
    return r;
  };
  ASSERT_STEP_OK(engine.Retry(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kReviewPending);
  EXPECT_EQ(task.revision, 2);
  EXPECT_EQ(service->started.back().ReviewID, "managed-" + task.handle + "-2");
  // Echoes the current review, so nothing has failed and Retry must refuse instead of starting a
  // third revision.
  service->get = [&] { return *task.review; };
  EXPECT_EQ(engine.Retry(ctx, token, task).error().message(),
            "review has not failed; check velmor task status " + task.handle + " and continue its existing submission");
}

TEST_F(PlayedEngine, TheUserRequestTravelsShortenedAndSetupTasksCompleteAtOnce) {
  // Each character takes two bytes in UTF-8, so 5000 of them make 10000 bytes. The expected 8000
  // bytes are 4000 whole characters, with none cut in half.
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\u00e9";
  struct Case {
    std::string prompt;
    std::optional<std::string> sent;
  } cases[] = {
      {accented, accented.substr(0, 8000)},
      {"   \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts from the untouched saved task, so the second prompt is a first submission as well and
    // not a repeat of the pending one.
    task = made.task;
    task.prompt = c.prompt;
    ASSERT_STEP_OK(engine.Submit(ctx, token, task));
    const auto& request = service->started.back().UserRequest;
    // A prompt of nothing but white space sends no user request at all, rather than one with an
    // empty prompt.
    ASSERT_EQ(request.has_value(), c.sent.has_value());
    if (request) {
      EXPECT_TRUE(request->Prompt == *c.sent);
    }
  }

  task = made.task;
  task.onboarding_pending = true;
  EXPECT_EQ(engine.Submit(ctx, token, task).error().message(),
            "accepted onboarding is incomplete; finish policy installation before submitting");
  task.onboarding_pending = false;
  task.purpose = "setup";
  // The number of starts is taken first because the prompts above have already started reviews; a
  // setup task must complete without adding one.
  const size_t starts = service->started.size();
  ASSERT_STEP_OK(engine.Submit(ctx, token, task));
  EXPECT_EQ(task.stage, stage::kComplete);
  EXPECT_EQ(service->started.size(), starts);
}

}  // namespace engine_test
}  // namespace velmor::managed

#undef ASSERT_STEP_OK
