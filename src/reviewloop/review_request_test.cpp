// Reviews of one request against the stand-in, scripted for each course a
// review can take, and the bookkeeping around them: revisions, the request
// tests, the refresh of an unavailable review and the retry mark.
#include <gtest/gtest.h>

#include "ferrowick/response_error.h"
#include "reviewloop/loop_fixture.h"
#include "standin/repositories.h"

namespace velmor::reviewloop {
namespace {

namespace review_request_test {

using looptest::fastTimings;
using looptest::loopWorld;
using looptest::wallNow;
using standin::Reply;

// Lead number c - 'a' + 1, with an id of 64 lower-case hex digits.
std::string leadID(char c) { return fmt::format("{:064x}", c - 'a' + 1); }

// The defaults make a valid lead, so a caller overrides one argument to spoil just that part:
// lead('f', "src/a.c", 0) differs from a good lead only in its line.
std::string lead(char c, const std::string& path = "src/a.c", int line = 3, const std::string& check = "look") {
  return base::Write(base::JSON{{"id", leadID(c)},
                                {"path", path},
                                {"line", line},
                                {"concern", std::string("concern ") + c},
                                {"check", check}});
}

// Builds a service reply with the fixed id wr_s, which the poll path in the tests must match.
// `early` and `full` are raw JSON pasted in unescaped, while `status` is put between quotes. An
// empty `early` becomes null, but an empty `full` leaves the member out altogether.
std::string review(const std::string& status, const std::string& early, const std::string& full = "") {
  std::string j = R"({"id":"wr_s","status":")" + status + R"(","url":"","early_assessment":)" +
                  (early.empty() ? "null" : early);
  if (!full.empty()) j += R"(,"full_review":)" + full;
  return j + "}";
}

// One row of the table: the scripted replies first, then what is expected. The defaults describe a
// failure with no leads, so rows may stop as soon as the rest matches.
struct course {
  std::string name;
  std::vector<Reply> start;
  std::vector<Reply> polls;
  // Outcome.
  bool ok = false;
  // Whether the error must be ErrFinishedWithoutReview; looked at only when the call fails.
  bool finished = false;
  // Compared as a prefix, so the error may go on after it.
  std::string message;  // text of the error, when not empty
  std::string feedStatus;
  std::string failureCode;
  size_t leads = 0;
  std::string fullStatus;
  // The default is long beside the 150 ms of the poll limit row, the one row meant to run into it.
  std::chrono::milliseconds analysisLimit{60000};
};

std::vector<course> courses() {
  std::string twelve;
  // Twelve leads, three of them invalid (upper-case id, empty check,
  // line 0, path climbing out): the first ten valid ones stay.
  std::vector<std::string> leads;
  for (char c = 'a'; c <= 'l'; ++c) leads.push_back(lead(c));
  // Written out by hand because leadID gives lower-case digits only. The id has the right length
  // of 64, so its case alone is at fault.
  leads[1] = base::Write(base::JSON{{"id", std::string(64, 'B')}, {"path", "a"}, {"line", 1}, {"concern", "c"}, {"check", "k"}});
  // Three blanks rather than an empty string: a check of white space alone must count as empty.
  leads[3] = lead('d', "src/a.c", 3, "   ");
  leads[5] = lead('f', "src/a.c", 0);
  leads[7] = lead('h', "../x");
  // Slots 1, 3, 5 and 7 were replaced, so 12 - 4 = 8 valid leads remain, the count the first
  // course expects and one below the limit of ten.
  for (size_t i = 0; i < leads.size(); ++i) twelve += (i ? "," : "") + leads[i];
  std::string ready = R"({"status":"ready","leads":[)" + twelve + "]}";
  // An early assessment that is unavailable still counts as success, with its code kept in the
  // feed; "enabled":false turns an empty full status into "disabled". The 400 and 409 replies and
  // a full review that completes first are final, while the passed limit and the 503 replies give
  // an error that is not. The poll limit row holds 400 running replies so that time, not the
  // script, ends it.
  return {
      {"context then ready with twelve leads",
       {Reply::JSON(200, review("running", ""))},
       {Reply::JSON(200, review("running", R"({"status":"running","stage":"repository_context"})")),
        Reply::JSON(200, review("running", ready, R"({"enabled":true,"status":"running"})"))},
       true, false, "", "ready", "", 8, "running"},
      {"unavailable with a code",
       {Reply::JSON(200, review("running", R"({"status":"unavailable","failure_code":"model_request_failed"})",
                                R"({"enabled":false,"status":""})"))},
       {},
       true, false, "", "unavailable", "model_request_failed", 0, "disabled"},
      {"missing review scope",
       {Reply::JSON(400, R"({"error":"missing_review_scope","message":"no scope"})")},
       {},
       false, true, "review finished without a scrutin review: missing_review_scope", "unavailable",
       "missing_review_scope"},
      {"agent assessment timed out",
       {Reply::JSON(409, R"({"error":"agent_response_timeout","message":"late"})")},
       {},
       false, true, "review finished without a scrutin review: Velmor timed out waiting for the agent assessment",
       "unavailable", "agent_response_timeout"},
      {"full review completed first",
       {Reply::JSON(200, review("running", ""))},
       {Reply::JSON(200, review("completed", ""))},
       false, true, "review finished without a scrutin review: full review completed", "unavailable",
       "analysis_failed"},
      {"poll limit passes",
       {Reply::JSON(200, review("running", ""))},
       std::vector<Reply>(400, Reply::JSON(200, review("running", R"({"status":"running"})"))),
       false, false, "", "unavailable", "analysis_timeout", 0, "", std::chrono::milliseconds(150)},
      {"service unavailable",
       std::vector<Reply>(3, Reply::JSON(503, R"({"error":"unavailable"})")),
       {},
       false, false, "", "unavailable", "analysis_failed"},
  };
}

}  // namespace review_request_test

TEST(ReviewForRequest, EachCourseOfTheServiceEndsInItsFeedAndError) {
  using namespace review_request_test;
  for (const course& c : courses()) {
    SCOPED_TRACE(c.name);
    // A new world for each course, so that no script, feed or stored request carries over to the
    // next.
    loopWorld w;
    w.seed();
    w.repo.write("src/f0.c", "int f0 = 1;\n");
    watch::Owner o{"s", "t"};
    w.hook.prompt(o, "p");
    auto cap = w.hook.request(o);
    watch::State req;
    // Read after the request was made, so that this copy is the one in force; an older copy would
    // be refused as changed.
    ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, w.repo.root()), req));
    // The POST starts the review, and the GET on its id answers the polls that follow.
    w.srv->Script("POST", "/v1/reviews/workspace", c.start);
    if (!c.polls.empty()) w.srv->Script("GET", "/v1/reviews/workspace/wr_s", c.polls);
    loopTimings t = fastTimings();
    t.analysisLimit = c.analysisLimit;
    base::Status st = reviewForRequest(base::Context::Background(), w.repo.root(), &req, w.runner, cap, t);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().Is(ErrFinishedWithoutReview()), c.finished) << st.error().message();
      if (!c.message.empty()) {
        EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
      }
    }
    // Read for failed courses too: they must also leave a feed, with the status "unavailable" and
    // a failure code.
    watch::Feed f = w.hook.feed();
    EXPECT_EQ(f.AssessmentStatus, c.feedStatus);
    EXPECT_EQ(f.FailureCode, c.failureCode);
    EXPECT_EQ(f.Leads.size(), c.leads);
    EXPECT_EQ(f.FullReviewStatus, c.fullStatus);
    // The feed must name the captured change and its owner whatever the outcome, so that a reader
    // can tell which request it answers.
    EXPECT_EQ(f.Fingerprint, cap.Digest);
    EXPECT_EQ(f.Owner, o);
    // True only for the course with twelve leads. Lead b was dropped, so c moves up to second
    // place and the order of the service is kept.
    if (c.leads == 8) {
      EXPECT_EQ(f.Leads[0].ID, leadID('a'));
      EXPECT_EQ(f.Leads[1].ID, leadID('c'));
      EXPECT_EQ(f.ReviewID, "wr_s");
    }
  }
}

// The POST reply is already "ready", so no poll is scripted. All twelve leads are valid here, so
// the limit of ten alone decides what stays.
TEST(ReviewForRequest, TwelveValidLeadsKeepTheFirstTenAndTheLogCountsThem) {
  using namespace review_request_test;
  looptest::loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", "int f0 = 2;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  auto cap = w.hook.request(o);
  std::string twelve;
  for (char c = 'a'; c <= 'l'; ++c) twelve += (c == 'a' ? "" : ",") + lead(c);
  w.srv->Script("POST", "/v1/reviews/workspace",
                {Reply::JSON(200, review("running", R"({"status":"ready","leads":[)" + twelve + "]}"))});
  ASSERT_TRUE(reviewForRequest(base::Context::Background(), w.repo.root(), nullptr, w.runner, cap, fastTimings()));
  watch::Feed f = w.hook.feed();
  ASSERT_EQ(f.Leads.size(), 10u);
  // The tenth letter is j: k and l are cut from the end.
  EXPECT_EQ(f.Leads[9].ID, leadID('j'));
  // The reply has no full_review member, which reads as "unknown" and not as "disabled".
  EXPECT_EQ(f.FullReviewStatus, "unknown");
  // The log counts the ten leads kept, not the twelve received.
  EXPECT_TRUE(w.logBuf.contains("(10 areas;")) << w.logBuf.text();
}

TEST(ReviewForRequest, RefusesChangedRequestsAndEmptyScopesBeforeUploading) {
  looptest::loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", "int f0 = 3;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  auto cap = w.hook.request(o);
  watch::State old;
  // Copied before the second request below replaces the stored state.
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, w.repo.root()), old));
  // A newer request of the same owner: the old copy no longer stands.
  w.hook.request(o);
  base::Status st = reviewForRequest(base::Context::Background(), w.repo.root(), &old, w.runner, cap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRequestChanged()));
  // A request that has changed writes no feed: a result for the old one must not show up under the
  // newer one.
  EXPECT_TRUE(w.hook.feed().AssessmentStatus.empty());

  // An empty agent diff: a final "capture_edit_scope", nothing uploaded.
  cap = w.hook.request(o, "  \n");
  // With no request passed there is nothing to compare, so the blank diff is what stops this call.
  st = reviewForRequest(base::Context::Background(), w.repo.root(), nullptr, w.runner, cap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFinishedWithoutReview()));
  EXPECT_EQ(st.error().message(), "review finished without a scrutin review: agent edit scope is empty");
  EXPECT_EQ(w.hook.feed().FailureCode, "capture_edit_scope");
  EXPECT_TRUE(w.srv->Requests("/v1/repositories").empty());
}

TEST(ReviewForRequest, PromptIsCutAtFourThousandCodePointsNeverInsideACharacter) {
  using namespace review_request_test;
  looptest::loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", "int f0 = 4;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  std::string prompt;
  // Each é takes two bytes, so the prompt has 4100 code points in 8200 bytes. A limit counted in
  // bytes would keep only 2000 characters and fail the count below.
  for (int i = 0; i < 4100; ++i) prompt += "é";
  auto cap = w.hook.request(o, "+x\n", true, "  " + prompt + "  ");
  w.srv->Script("POST", "/v1/reviews/workspace",
                {Reply::JSON(200, review("running", R"({"status":"ready","leads":[]})"))});
  ASSERT_TRUE(reviewForRequest(base::Context::Background(), w.repo.root(), nullptr, w.runner, cap));
  auto reqs = w.srv->Requests("/v1/reviews/workspace");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = base::Parse(reqs[0].Body).value();
  std::string sent = body["user_request"]["prompt"];
  EXPECT_EQ(base::RuneCount(sent), 4000u);
  EXPECT_TRUE(base::ValidUTF8(sent));
  // The unfinished last character lies within the limit and comes back as it is. In the next line
  // the cut falls before é, and neither of its bytes may remain.
  EXPECT_EQ(firstCodePoints("ab\xC3", 3), "ab\xC3");
  EXPECT_EQ(firstCodePoints("aé", 1), "a");
  EXPECT_TRUE(w.logBuf.contains("(0 areas;"));
}

TEST(Revision, SameRequestKeepsItsNumberANewOneCountsUpAnotherSessionStartsOver) {
  watch::State s;
  s.Owner = {"s1", "t1"};
  s.RequestedAt = base::Time::Unix(100);
  s.AgentDiff = "d";
  // An empty previous revision starts the count at 1 with a new group.
  auto first = watch::revisionForEdit("c1", watch::revision{}, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 1);
  EXPECT_EQ(first->ID.size(), 26u);
  EXPECT_EQ(first->Group.size(), 26u);
  EXPECT_EQ(first->Session, "s1");
  // The same digest and request time give back the whole record, id included, so repeating a call
  // does not count up.
  auto again = watch::revisionForEdit("c1", *first, s);
  EXPECT_EQ(*again, *first);
  s.RequestedAt = base::Time::Unix(200);
  auto second = watch::revisionForEdit("c2", *first, s);
  EXPECT_EQ(second->Number, 2);
  EXPECT_EQ(second->Group, first->Group);
  EXPECT_NE(second->ID, first->ID);
  // Only the session differs from the state behind `second`; the digest and the time are the same.
  // The session alone must therefore restart the number and change the group.
  watch::State other = s;
  other.Owner = {"s2", "t1"};
  auto fresh = watch::revisionForEdit("c2", *second, other);
  EXPECT_EQ(fresh->Number, 1);
  EXPECT_NE(fresh->Group, first->Group);
  // A record from before sessions were kept takes the session of its own
  // request, and keeps its id.
  watch::State original = s;
  // `s` has moved on to time 200, so the time of the first request is put back to match the old
  // record.
  original.RequestedAt = base::Time::Unix(100);
  watch::revision legacy = *first;
  legacy.Session.clear();
  auto kept = watch::revisionForEdit("c1", legacy, original);
  EXPECT_EQ(kept->ID, first->ID);
  EXPECT_EQ(kept->Session, "s1");
  for (char ch : first->ID) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << ch;
}

TEST(RefreshUnavailableReview, UpdatesOnlyTheSameReviewAtMostEvery15sAndSkipsABusyLock) {
  using namespace review_request_test;
  looptest::loopWorld w;
  std::string repo = w.repo.root();
  watch::Feed f;
  f.AssessmentStatus = "unavailable";
  f.ReviewID = "wr_s";
  f.Owner = {"s", "t"};
  f.Fingerprint = "fp";
  f.FullReviewStatus = "running";
  ASSERT_TRUE(watch::Write(watch::FeedPath(w.runner.Root, repo), f));
  loopTimings t = fastTimings();
  // An hour is far longer than the test runs, so a second refresh is always too early until the
  // age is set to zero.
  t.refreshAge = std::chrono::hours(1);
  w.srv->Script("GET", "/v1/reviews/workspace/wr_s",
                {Reply::JSON(200, review("completed", "", R"({"enabled":true,"status":"completed"})"))});
  // Never checked: refreshed now.
  refreshUnavailableReview(base::Context::Background(), repo, w.runner, t);
  watch::Feed got = w.hook.feed();
  EXPECT_EQ(got.FullReviewStatus, "completed");
  EXPECT_FALSE(got.StatusCheckedAt.IsZero());
  // Checked just now, and completed: no further reads.
  got.FullReviewStatus = "running";
  // Back to "running" while StatusCheckedAt stays, so that the recent check is what holds off the
  // next read.
  ASSERT_TRUE(watch::Write(watch::FeedPath(w.runner.Root, repo), got));
  refreshUnavailableReview(base::Context::Background(), repo, w.runner, t);
  EXPECT_EQ(w.srv->Requests("/v1/reviews/workspace/wr_s").size(), 1u);

  // The hook holds the repository's lock: the refresh skips this pass.
  t.refreshAge = std::chrono::nanoseconds::zero();
  w.srv->Script("GET", "/v1/reviews/workspace/wr_s",
                {Reply::JSON(200, review("failed", "", R"({"enabled":true,"status":"failed"})"))});
  // The refresh runs inside the callback, while its own caller holds the lock. If it waited for
  // the lock instead of giving up, it would never return.
  ASSERT_TRUE(watch::Locked(w.runner.Root, repo, [&]() -> base::Status {
    refreshUnavailableReview(base::Context::Background(), repo, w.runner, t);
    return base::Ok();
  }));
  // "running" is the value written above; a refresh that went ahead would have stored the scripted
  // "failed".
  EXPECT_EQ(w.hook.feed().FullReviewStatus, "running");
}

// Each pass overwrites the feed with its own status, so the cases do not depend on their order. A
// feed under analysis or ready must keep its status, or a retry would hide a result.
TEST(MarkRetrying, OnlyAnUnavailableFeedBecomesRetrying) {
  looptest::loopWorld w;
  for (auto [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"unavailable", "retrying"}, {"analyzing", "analyzing"}, {"ready", "ready"}}) {
    watch::Feed f;
    f.AssessmentStatus = before;
    ASSERT_TRUE(watch::Write(watch::FeedPath(w.runner.Root, w.repo.root()), f));
    markRetrying(w.runner, w.repo.root());
    EXPECT_EQ(w.hook.feed().AssessmentStatus, after) << before;
  }
}

}  // namespace
}  // namespace velmor::reviewloop
