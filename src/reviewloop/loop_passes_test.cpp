// The review loop's passes: retries, requests it must leave alone, the
// wait for hypotheses, polling when notifications are unavailable, and the
// feedback upload with what must never hold its places.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fswatch.h"
#include "base/process.h"
#include "reviewloop/loop_fixture.h"
#include "support/child_body.h"

namespace velmor::reviewloop {
namespace {

namespace loop_passes_test {

using looptest::eventually;
using looptest::fastTimings;
using looptest::loopWorld;
using looptest::runningLoop;
using looptest::wallNow;
using standin::Reply;

size_t starts(standin::StandIn& s) {
  size_t n = 0;
  for (const auto& r : s.Requests("/v1/reviews/workspace")) n += r.Method == "POST";
  return n;
}

// Wakes the loop through its feedback directory with a record that the
// stand-in refuses for good (no such review), and waits until the loop
// has removed it: one pass has run since.
void wakeAndSettle(loopWorld& w) {
  // The counter gives each call its own review and so its own path: a second call in one test
  // waits for its own record, not for one already removed.
  static int n = 0;
  std::string id = "gone" + std::to_string(++n);
  watch::Feedback fb{std::string(64, 'a'), id, "fixed", "r", true};
  std::string path = watch::feedbackPath(w.runner.Root, id, fb.ID);
  ASSERT_TRUE(watch::Write(path, fb));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); })) << w.logBuf.text();
}

// A hook process that leaves a temporary record file behind: it is killed
// between creating it and renaming it. Args: feedback directory.
int hookDiesMidWriteBody(const std::vector<std::string>& a) {
  std::string tmp = a.at(0) + "/.watch-killed";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 2;
  std::fputs("{\"ID\":", f);
  std::fclose(f);
  // Printed after the file is closed, so a parent that has read this knows the temporary exists.
  // The flush is needed because stdout to a pipe is buffered, and pause would keep the text back.
  std::puts("ready");
  std::fflush(stdout);
  pause();
  return 0;
}
// The constant is there to run the registration during static initialisation. The name must match
// the one the Flush test passes to ChildBodyOptions.
const bool kHookDiesMidWriteBody = testing::RegisterChildBody("watch-hook-dies-mid-write", &hookDiesMidWriteBody);

}  // namespace loop_passes_test

TEST(LoopPasses, AReviewThatKeepsFailingIsTriedThreeTimesThenLeftAlone) {
  using namespace loop_passes_test;
  loopWorld w;
  w.seed();
  // With the fallback scan an hour away, the passes seen here come from notifications and the
  // loop's own retry timer.
  w.runner.Interval = std::chrono::hours(1);
  // Set before the request is made, because a request older than the start is not reviewed.
  w.runner.StartedAt = wallNow();
  // Three attempts of the loop.
  w.srv->Script("POST", "/v1/reviews/workspace", std::vector<Reply>(3, Reply::JSON(503, R"({"error":"busy"})")));
  runningLoop loop(w.runner, w.repo.root(), fastTimings());
  w.repo.write("src/f0.c", "int f0 = 9;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  w.hook.request(o);
  // Giving up is the last event of the series, so the counts below are final once this line is
  // logged.
  ASSERT_TRUE(eventually([&] { return w.logBuf.contains("review failed after 3 attempts"); })) << w.logBuf.text();
  EXPECT_EQ(starts(*w.srv), 3u);
  // Three attempts have two retries between them; the first attempt is not logged as a retry.
  EXPECT_EQ(w.logBuf.count("retrying the pending review."), 2);
  EXPECT_EQ(w.logBuf.count("review unavailable; retrying in 15 seconds while watching for edits"), 1);
  EXPECT_EQ(w.hook.feed().AssessmentStatus, watch::kFeedUnavailable);
  EXPECT_EQ(w.hook.feed().FailureCode, "analysis_failed");
  // Not tried again for the same request.
  wakeAndSettle(w);
  // The forced pass met the same request again; another try would make this 4. The feedback upload
  // of wakeAndSettle goes to a different path and is not counted.
  EXPECT_EQ(starts(*w.srv), 3u);
}

TEST(LoopPasses, ANewRequestReplacesAPendingRetry) {
  using namespace loop_passes_test;
  loopWorld w;
  w.seed();
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  w.srv->Script("POST", "/v1/reviews/workspace", {Reply::JSON(503, R"({"error":"busy"})")});
  loopTimings t = fastTimings();
  // The retry cannot fall due within the test, so a second submission can come only from the new
  // request.
  t.retryDelay = std::chrono::hours(1);
  runningLoop loop(w.runner, w.repo.root(), t);
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  w.repo.write("src/f0.c", "int f0 = 10;\n");
  w.hook.request(o);
  // The first submission must have failed before the newer request is written. Otherwise the loop
  // could take up just the newer one, and the count would be 1 instead of 2.
  ASSERT_TRUE(eventually([&] { return w.hook.feed().AssessmentStatus == watch::kFeedRetrying; })) << w.logBuf.text();
  w.repo.write("src/f1.c", "int f1 = 11; // TODO newer\n");
  w.hook.request(o);
  ASSERT_TRUE(eventually([&] { return w.hook.feed().AssessmentStatus == watch::kFeedReady; })) << w.logBuf.text();
  EXPECT_EQ(starts(*w.srv), 2u);
  EXPECT_EQ(w.logBuf.count("retrying the pending review."), 0);
  auto last = base::Parse(w.srv->Requests("/v1/reviews/workspace").back().Body).value();
  // The text exists only in the second edit, so the last submission was made from the newer
  // request and is not the old one sent again.
  EXPECT_NE(last["diff"].get<std::string>().find("TODO newer"), std::string::npos);
}

TEST(LoopPasses, RequestsFromBeforeTheStartAndOfAnotherTurnAreNotReviewed) {
  using namespace loop_passes_test;
  loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", "int f0 = 12;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  w.hook.request(o);
  w.runner.Interval = std::chrono::hours(1);
  // Must come after the request above: that is what makes the request older than the start.
  w.runner.StartedAt = wallNow();
  runningLoop loop(w.runner, w.repo.root(), fastTimings());
  wakeAndSettle(w);
  // The session moved on to another turn before this request was taken up.
  w.hook.prompt(watch::Owner{"s", "t2"}, "later");
  // This request is newer than the start, so only its turn can rule it out: it names t while the
  // session is at t2.
  w.hook.request(o);
  wakeAndSettle(w);
  EXPECT_EQ(starts(*w.srv), 0u) << w.logBuf.text();
}

TEST(LoopPasses, AwaitedHypothesesDelayTheReviewToTheirDeadlineAtTheLatest) {
  using namespace loop_passes_test;
  loopWorld w;
  w.seed();
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  runningLoop loop(w.runner, w.repo.root(), fastTimings());
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  w.repo.write("src/f0.c", "int f0 = 13;\n");
  // The hook asked the agent: its deadline counts, not 20 s after the
  // request.
  w.hook.request(o, "+x\n", /*hypotheses=*/false, "p", [](watch::State& s) {
    s.QuestionRequest = "Q";
    // Three seconds leave the loop time to see the request and log that it waits. No hypotheses
    // are ever submitted here, so it is the passing deadline that lets the review begin.
    s.HypothesisDeadline = wallNow().Add(std::chrono::milliseconds(3000));
  });
  ASSERT_TRUE(eventually([&] { return w.hook.feed().AssessmentStatus == watch::kFeedReady; })) << w.logBuf.text();
  EXPECT_TRUE(w.logBuf.contains("waiting briefly for agent review hypotheses")) << w.logBuf.text();
  EXPECT_EQ(starts(*w.srv), 1u);
}

TEST(LoopPasses, WithoutNotificationsTheLoopPollsAtItsInterval) {
  using namespace loop_passes_test;
  // The first case fails the creation of the watcher, the second the adding of a watch. For the
  // latter only the end of the message is compared.
  for (auto [initErr, addErr, text] : std::vector<std::tuple<int, int, std::string>>{
           {EMFILE, 0, "(inotify_init1: too many open files)."},
           {0, ENOSPC, "no space left on device)."}}) {
    SCOPED_TRACE(text);
    loopWorld w;
    w.seed();
    // The log check below expects this value as "100ms"; change both together.
    w.runner.Interval = std::chrono::milliseconds(100);
    w.runner.StartedAt = wallNow();
    base::internal::SetFileWatcherFaultsForTesting(initErr, addErr, 0);
    {
      runningLoop loop(w.runner, w.repo.root(), fastTimings());
      ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));
      // Cleared only after a first pass, when the loop has already met the fault. The fault lives
      // outside the loop, so it has to be reset before the next case sets its own.
      base::internal::SetFileWatcherFaultsForTesting(0, 0);
      watch::Owner o{"s", "t"};
      w.hook.prompt(o, "p");
      w.repo.write("src/f0.c", "int f0 = 14;\n");
      w.hook.request(o);
      ASSERT_TRUE(eventually([&] { return w.hook.feed().AssessmentStatus == watch::kFeedReady; })) << w.logBuf.text();
    }
    EXPECT_TRUE(w.logBuf.contains("repo: filesystem notifications unavailable; checking every 100ms ("));
    EXPECT_TRUE(w.logBuf.contains(text)) << w.logBuf.text();
  }
}

TEST(Flush, TakesThreeRecordsAPassAndNothingHoldsAPlaceForGood) {
  using namespace loop_passes_test;
  loopWorld w;
  std::string dir = w.runner.Root + "/feedback";
  auto put = [&](const std::string& review, char lead, const std::string& status = "fixed") {
    watch::Feedback fb{std::string(64, lead), review, status, "reason " + std::string(1, lead), true};
    EXPECT_TRUE(watch::Write(watch::feedbackPath(w.runner.Root, review, fb.ID), fb));
    return watch::feedbackPath(w.runner.Root, review, fb.ID);
  };
  std::vector<std::string> ok;
  for (char c : std::string("abcde")) ok.push_back(put("wr_ok", c));
  std::string gone = put("wr_deleted", 'f');
  // Has the same ID as one of the wr_ok records but another review, so it gets a path of its own.
  std::string later = put("wr_busy", 'b');
  w.srv->Script("POST", "/v1/reviews/workspace/wr_ok/feedback",
                std::vector<Reply>(5, Reply::JSON(200, R"({"recorded":true})")));
  w.srv->Script("POST", "/v1/reviews/workspace/wr_busy/feedback",
                std::vector<Reply>(10, Reply::JSON(503, R"({"error":"busy"})")));
  // A killed hook's temporary file sorts first; an undecodable record
  // would hold a place too.
  auto child = base::Child::Start(base::Context::Background(),
                                  testing::ChildBodyOptions("watch-hook-dies-mid-write", {dir}));
  ASSERT_TRUE(child);
  // Waits for the child's "ready", so the kill falls after the temporary was written.
  auto ready = child->ReadSome(base::Context::Background(), base::Stream::kStdout, 16);
  ASSERT_TRUE(ready && !ready->empty());
  child->Kill();
  ASSERT_TRUE(child->Wait(base::Context::Background()));
  testing::WriteFile(dir + "/0000-not-json.json", "{\"ID\":");
  testing::WriteFile(dir + "/0001-notes.txt", "not a record");

  loopTimings t = fastTimings();
  // No loop runs here to race a live writer: any temporary counts as stale.
  t.staleTemporary = std::chrono::nanoseconds::zero();
  // Seven records can be uploaded. Even if wr_busy takes one of the three places in every pass,
  // two are left for the other six, which need three passes; the fourth is spare.
  for (int pass = 0; pass < 4; ++pass) flush(w.runner, base::Context::Background(), t);
  for (const auto& p : ok) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.watch-killed"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/0000-not-json.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/0001-notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(later));
  EXPECT_TRUE(w.logBuf.contains("removed a stale temporary agent response file .watch-killed"));
  EXPECT_TRUE(w.logBuf.contains("removed an unreadable agent response 0000-not-json.json"));
  EXPECT_TRUE(w.logBuf.contains("agent response for review wr_deleted refused; removed"));
  EXPECT_TRUE(w.logBuf.contains("agent response upload failed; kept for retry"));
  // Each pass took three at most: 2 passes for the five, the two others
  // within the four passes, and 503 answers once per pass.
  auto reqs = w.srv->Requests();
  int okCalls = 0, busyCalls = 0;
  for (const auto& r : reqs) {
    okCalls += r.Path == "/v1/reviews/workspace/wr_ok/feedback";
    busyCalls += r.Path == "/v1/reviews/workspace/wr_busy/feedback";
  }
  // Exactly five: each accepted record was sent once and not again in a later pass.
  EXPECT_EQ(okCalls, 5);
  EXPECT_GE(busyCalls, 1);
}

TEST(Flush, OnlyAnAnswerThatCanNeverSucceedRemovesAResponse) {
  using namespace loop_passes_test;
  // An expired login (401) or a passing permission answer (403) goes
  // through after signing in again.
  const std::pair<int, bool> cases[] = {{400, false}, {401, true}, {403, true}, {404, false}, {408, true},
                                        {410, false}, {422, false}, {429, true}, {500, true}};
  loopWorld w;
  std::vector<std::string> paths;
  for (auto [status, kept] : cases) {
    // The status is part of the review name, so each case has its own record and its own scripted
    // answers.
    std::string review = "wr_s" + std::to_string(status);
    watch::Feedback fb{std::string(64, 'a'), review, "fixed", "reason", true};
    paths.push_back(watch::feedbackPath(w.runner.Root, review, fb.ID));
    ASSERT_TRUE(watch::Write(paths.back(), fb));
    w.srv->Script("POST", "/v1/reviews/workspace/" + review + "/feedback",
                  std::vector<Reply>(20, Reply::JSON(status, R"({"error":"no"})")));
  }
  loopTimings t = fastTimings();
  // Five of the nine records stay for good, more than the three places of a pass. Taken strictly
  // in order of status, 401, 403 and 408 would fill every pass from the third on, and 410 and 422
  // would never be sent.
  for (int pass = 0; pass < 6; ++pass) flush(w.runner, base::Context::Background(), t);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(paths[i]), cases[i].second) << cases[i].first;
  }
}

TEST(Flush, AnAnswerReplacedDuringItsUploadStays) {
  using namespace loop_passes_test;
  loopWorld w;
  watch::Feedback fb{std::string(64, 'a'), "wr_x", "deferred", "first", std::nullopt};
  std::string path = watch::feedbackPath(w.runner.Root, fb.ReviewID, fb.ID);
  ASSERT_TRUE(watch::Write(path, fb));
  // Keeps the review and the ID, so the newer answer overwrites the same file.
  watch::Feedback newer = fb;
  newer.Status = "fixed";
  newer.Agrees = true;
  newer.Reason = "second";
  // The service answers slowly; meanwhile the hook writes a newer answer.
  w.srv->Script("POST", "/v1/reviews/workspace/wr_x/feedback",
                {Reply::JSON(200, R"({"recorded":true})").WithDelay(std::chrono::milliseconds(300)),
                 Reply::JSON(200, R"({"recorded":true})")});
  std::thread hook([&] {
    // Once the request has arrived, the older answer has been read and sent; the write then falls
    // within the 300 ms before the reply.
    ASSERT_TRUE(eventually([&] { return !w.srv->Requests("/v1/reviews/workspace/wr_x/feedback").empty(); }));
    ASSERT_TRUE(watch::Write(path, newer));
  });
  flush(w.runner, base::Context::Background(), fastTimings());
  hook.join();
  watch::Feedback kept;
  ASSERT_TRUE(watch::Read(path, kept));
  // The upload succeeded, yet the file must stay, because it no longer holds what was sent.
  EXPECT_EQ(kept, newer);
  auto first = base::Parse(w.srv->Requests("/v1/reviews/workspace/wr_x/feedback")[0].Body).value();
  // The older answer had no agrees value, so null shows that the first upload carried it and not
  // the newer one.
  EXPECT_TRUE(first["agrees"].is_null());
  // Nothing replaces the file this time, so the second scripted success removes it.
  flush(w.runner, base::Context::Background(), fastTimings());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmor::reviewloop
