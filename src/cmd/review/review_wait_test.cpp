// Which stages a review run waits for, and the wait loop's stop rules on a
// fake clock: every timer and every status read is logged in order.
#include "cmd/review/review_wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include <fmt/format.h>

#include "support/fake_service.h"

namespace velmor::cmd {
namespace {

// A row pairs the flag's value with whether it was given and which stages are on. The rows pin
// three outcomes: naming one stage that is off fails when the flag was given, the same value as a
// default quietly waits for nothing, and "all" narrows to the stages that are on. So ("all",
// given, scrutin off, deep on) yields {false, true}, while ("scrutin", given, scrutin off) is an
// error.
TEST(ResolveReviewWait, Table) {
  struct Case {
    std::string value;
    bool changed;
    bool scrutin, deep;
    // Left as {} in the error rows, where it is not compared.
    reviewWait want;
    std::string err;
  };
  const Case cases[] = {
      {"scrutin", false, true, true, {true, false}, ""},
      {"scrutin", false, false, true, {false, false}, ""},
      {"all", true, true, true, {true, true}, ""},
      {"  ALL ", true, true, true, {true, true}, ""},
      {"true", true, true, false, {true, false}, ""},
      {"all", true, false, true, {false, true}, ""},
      {"none", true, true, true, {false, false}, ""},
      {"false", true, true, true, {false, false}, ""},
      {"scrutin", true, true, true, {true, false}, ""},
      {"scrutin", true, false, true, {}, "--wait=scrutin requires --scrutin"},
      {"deep", true, true, true, {false, true}, ""},
      {"DEEP", true, true, false, {}, "--wait=deep requires --deep-review"},
      {"look", true, true, true, {}, "--wait must be none, scrutin, deep, or all"},
      {"", true, true, true, {}, "--wait must be none, scrutin, deep, or all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.changed ? " given" : " default"));
    auto got = resolveReviewWait(c.value, c.changed, c.scrutin, c.deep);
    if (c.err.empty()) {
      // ASSERT leaves the test here on failure, so the dereference below cannot touch a result
      // that holds an error.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Log of what the loop did: "timer 1s", "get r", "results r".
using Log = std::vector<std::string>;

// A timer that fires at once, with no real waiting. The hook runs before the context is checked,
// so a hook that cancels the context acts like a cancellation in mid-interval: Wait returns the
// context's error and "fired" is not logged.
class fakeTimer : public application::Timer {
 public:
  fakeTimer(Log& log, std::function<void()> onWait) : log_(log), onWait_(std::move(onWait)) {}
  base::Result<application::TimePoint> Wait(const base::Context& ctx) override {
    if (onWait_) onWait_();
    if (base::Error e = ctx.Err()) return base::Fail(e);
    log_.push_back("fired");
    return application::TimePoint{};
  }
  bool Stop() override { return false; }

 private:
  Log& log_;
  std::function<void()> onWait_;
};

// Hands out fakeTimers and numbers them from 1. The timer whose number equals cancelAtTimer gets
// the cancel hook; the default 0 matches none, because the count is raised before the comparison.
class fakeClock : public application::Clock {
 public:
  explicit fakeClock(Log& log) : log_(log) {}
  std::shared_ptr<application::Timer> NewTimer(std::chrono::nanoseconds d) override {
    // Logged in whole milliseconds, so one second reads "timer 1000ms" and a shorter interval such
    // as 250 ms stays exact.
    log_.push_back("timer " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
    ++timers;
    return std::make_shared<fakeTimer>(log_, timers == cancelAtTimer ? cancel : std::function<void()>{});
  }
  application::TimePoint Now() override { return {}; }

  int timers = 0;
  int cancelAtTimer = 0;
  std::function<void()> cancel;

 private:
  Log& log_;
};

// Answers status reads from two queues filled by the test. A call is logged before its answer is
// taken, so a read that fails still shows in the log.
class fakeStatus : public testing::FakeService {
 public:
  explicit fakeStatus(Log& log) : log_(log) {}
  base::Result<ferrowick::WorkspaceReview> GetWorkspace(const base::Context&, std::string_view token,
                                                        std::string_view id) override {
    EXPECT_EQ(token, "tok");
    log_.push_back(fmt::format("get {}", id));
    return next(gets);
  }
  base::Result<ferrowick::WorkspaceReview> GetWorkspaceResults(const base::Context&, std::string_view,
                                                               std::string_view id) override {
    log_.push_back(fmt::format("results {}", id));
    return next(results);
  }

  std::deque<base::Result<ferrowick::WorkspaceReview>> gets, results;

 private:
  base::Result<ferrowick::WorkspaceReview> next(std::deque<base::Result<ferrowick::WorkspaceReview>>& q) {
    // A read beyond the script becomes an ordinary error that the test can see, instead of a call
    // to front() on an empty queue.
    if (q.empty()) return base::Fail("no more answers");
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
  Log& log_;
};

// A review: status, early assessment status ("" for none), deep review
// enabled ("" for no full_review member).
ferrowick::WorkspaceReview rev(std::string status, std::string early = "", std::string full = "on",
                               std::string id = "r1") {
  ferrowick::WorkspaceReview r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  if (!early.empty()) r.Early = ferrowick::WorkspaceAssessment{.Status = early};
  // Any text but "on" gives a full review that is present and disabled; an empty one leaves the
  // member as constructed.
  if (!full.empty()) r.Full = ferrowick::WorkspaceFullReview{.Enabled = full == "on", .Status = "running"};
  return r;
}

// A row gives the starting review and the scripted answers, then the expected error, review handed
// back and complete log. Take the row that fetches full results: the first read has Scrutin ready
// but the run still going, so a second interval follows; the second read is completed, and one
// results fetch ends the wait. That makes seven log entries.
TEST(WaitForWorkspaceReview, StopRules) {
  using R = ferrowick::WorkspaceReview;
  struct Case {
    const char* name;
    R start;
    std::vector<base::Result<R>> gets;
    std::vector<base::Result<R>> results;
    bool scrutin, deep;
    std::string err;      // "" for success
    // Checked on failures as well: the wait returns a review next to its status, for "boom" the
    // pending one it started from.
    std::string status;   // status of the review handed back
    Log log;
  };
  const std::string t = "timer 1000ms";
  const Case cases[] = {
      {"Scrutin ready at the first read, never read before the first interval",
       rev("pending"), {rev("running", "ready")}, {}, true, false, "", "running",
       {t, "fired", "get r1"}},
      {"start answer already done: no timer, no read", rev("running", "ready"), {}, {}, true, false, "", "running", {}},
      {"waiting for nothing answers the start", rev("pending"), {}, {}, false, false, "", "pending", {}},
      {"deep review: full results fetched once at the end",
       rev("pending"), {rev("running", "ready"), rev("completed", "ready")}, {rev("completed", "ready", "on", "r1")},
       true, true, "", "completed",
       {t, "fired", "get r1", t, "fired", "get r1", "results r1"}},
      {"deep review disabled while waited for", rev("pending", "", "off"), {}, {}, true, true,
       "deep review is disabled for this run", "pending", {}},
      {"Scrutin unavailable", rev("pending"), {rev("running", "unavailable")}, {}, true, false,
       "Scrutin could not complete", "running", {t, "fired", "get r1"}},
      {"unavailable Scrutin not waited for", rev("running", "unavailable"), {rev("completed", "unavailable")},
       {rev("completed")}, false, true, "", "completed", {t, "fired", "get r1", "results r1"}},
      {"failed", rev("pending"), {rev("failed")}, {}, true, false, "review failed", "failed", {t, "fired", "get r1"}},
      {"expired", rev("expired"), {}, {}, false, true, "review expired", "expired", {}},
      {"cancelled", rev("cancelled"), {}, {}, true, true, "review cancelled", "cancelled", {}},
      {"completed without Scrutin", rev("completed", "", ""), {}, {}, true, false,
       "review ended without a Scrutin result", "completed", {}},
      {"a failed read keeps the previous review", rev("pending"), {base::Fail("boom")}, {}, true, false, "boom",
       "pending", {t, "fired", "get r1"}},
      {"a failed results fetch keeps the current review", rev("pending"), {rev("completed", "ready")},
       {base::Fail("gone")}, true, true, "gone", "completed", {t, "fired", "get r1", "results r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    fakeClock clock(log);
    fakeStatus client(log);
    client.gets.assign(c.gets.begin(), c.gets.end());
    client.results.assign(c.results.begin(), c.results.end());
    auto got = waitForWorkspaceReview(base::Context::Background(), clock, client, "tok", std::chrono::seconds(1),
                                      c.start, c.scrutin, c.deep);
    if (c.err.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().message();
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().message(), c.err);
    }
    EXPECT_EQ(got.review.Status, c.status);
    // Comparing whole logs also catches an extra timer or read that leaves the outcome unchanged.
    EXPECT_EQ(log, c.log);
  }
}

TEST(WaitForWorkspaceReview, EndOfContextStopsAtOnceWithTheLastReview) {
  // The deadline passes during the second interval: no third read.
  Log log;
  fakeClock clock(log);
  fakeStatus client(log);
  client.gets = {rev("running", "queued")};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The first timer fires and leads to the read that returns "running"; the second runs the hook
  // and ends in the context's error, so the log closes on a timer without "fired".
  clock.cancelAtTimer = 2;
  clock.cancel = cancel;
  auto got = waitForWorkspaceReview(ctx, clock, client, "tok", std::chrono::milliseconds(250), rev("pending"), true,
                                    false);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.status.error().Is(base::ErrCanceled()));
  EXPECT_EQ(got.review.Status, "running");
  EXPECT_EQ(log, (Log{"timer 250ms", "fired", "get r1", "timer 250ms"}));

  // A context already over reads nothing.
  Log none;
  fakeClock clock2(none);
  fakeStatus client2(none);
  // A zero timeout is over before the wait begins. Since the log also takes timers, its emptiness
  // below shows that none was even created.
  auto [done, stop] = base::Context::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  got = waitForWorkspaceReview(done, clock2, client2, "tok", std::chrono::seconds(1), rev("pending"), true, false);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.status.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_TRUE(none.empty());
  stop();
}

}  // namespace
}  // namespace velmor::cmd
