#include "sessionwatch/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "sessionwatch/control_socket.h"
#include "sessionwatch/scan.h"
#include "sessionwatch/serve_fixture.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace serve_test {

using namespace std::chrono_literals;
using servefixture::Answer;
using servefixture::ready;
using servefixture::ServedWatcher;
using standin::Reply;

bool socketGone(const std::string& key) { return ::access(endpoint(key).c_str(), F_OK) != 0; }

TEST(ServeTest, RefusesAnIdleLimitWithoutAControlLimitAndFailsOnTheFirstScan) {
  ServedWatcher t;
  Config cfg = t.cfg;
  cfg.IdleTimeout = 30min;
  auto always = [](const base::Context&, const std::string&) { return true; };
  base::Status st = Serve(base::Context::Background(), ClientsOf(t.svc), always, cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrIdleWithoutControlTimeout()));

  auto revoked = [](const base::Context&, const std::string&) { return false; };
  st = Serve(base::Context::Background(), ClientsOf(t.svc), revoked, t.cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload approval was revoked or the installation was removed");
  EXPECT_TRUE(socketGone(t.cfg.ControlKey));
}

TEST(ServeTest, FinishWithNothingOutstandingEndsTheWatcher) {
  ServedWatcher t(true);
  t.Start();
  Answer a = t.Op("finish");
  ASSERT_TRUE(a.status) << a.error();
  EXPECT_TRUE(a.reply.Ready);
  EXPECT_TRUE(a.reply.Results.empty());
  EXPECT_TRUE(t.EndedOk());
  EXPECT_TRUE(socketGone(t.cfg.ControlKey));
}

TEST(ServeTest, FinishWithAnUndecidedFindingLingersFifteenSecondsAfterTheDecision) {
  ServedWatcher t(true);
  t.Start();
  t.repo.write("main.go", "package main\n// TODO handle the error\n");
  auto finish = t.Later("finish");
  // The review polls on the watcher's clock; one step lets it read the
  // assessment.
  ASSERT_TRUE(t.clock->WaitForSleepers(1));
  t.clock->Advance(1s);
  Answer a = finish.get();
  ASSERT_TRUE(a.status) << a.error();
  ASSERT_EQ(a.reply.Results.size(), 1u);
  EXPECT_EQ(a.reply.Results[0].Status, "ready");
  ASSERT_EQ(a.reply.Findings.size(), 1u);
  EXPECT_FALSE(a.reply.ReviewPending);

  // Outstanding feedback keeps the watcher up, whatever the time.
  t.clock->Advance(10min);
  ASSERT_TRUE(t.Op("results").status);
  const Finding& f = a.reply.Findings[0];
  Answer fb = t.Call(Request{
      .Operation = "feedback",
      .FindingFeedback = {{.ReviewID = f.ReviewID, .LeadID = f.Lead.ID, .Status = "fixed", .Reason = "handled",
                           .Agrees = true}}});
  ASSERT_TRUE(fb.status) << fb.error();
  ASSERT_EQ(fb.reply.Findings.size(), 1u);
  ASSERT_TRUE(fb.reply.Findings[0].Disposition);
  // The loop has seen the decision once it answers the next control.
  ASSERT_TRUE(t.Op("results").status);
  t.clock->Advance(14s);
  ASSERT_TRUE(t.Op("results").status);
  EXPECT_FALSE(t.Ended());
  t.clock->Advance(1s);
  EXPECT_TRUE(t.EndedOk());
  EXPECT_TRUE(socketGone(t.cfg.ControlKey));
}

TEST(ServeTest, StopWaitsThirtyFiveSecondsForARunningReviewAndRefusesAdds) {
  ServedWatcher t(true);
  t.srv->Script("POST", "/v1/reviews/workspace", {Reply::Status(503).WithDelay(60s)});
  t.Start();
  t.repo.write("main.go", "package main\n// changed\n");
  auto stop = t.Later("stop");
  ASSERT_TRUE(t.Eventually([&] { return t.Starts() == 1; }));

  Answer status = t.Op("status");
  ASSERT_TRUE(status.status) << status.error();
  EXPECT_TRUE(status.reply.Ready);
  Answer add = t.Call(Request{.Operation = "add", .Directory = t.repo.tmp()});
  EXPECT_EQ(add.error(), "watcher is finishing; cannot add a directory");
  EXPECT_TRUE(add.reply.ReviewPending);

  t.clock->Advance(34s);
  EXPECT_FALSE(ready(stop, 200ms));
  t.clock->Advance(1s);
  Answer a = stop.get();
  ASSERT_TRUE(a.status) << a.error();
  ASSERT_EQ(a.reply.Results.size(), 1u);
  EXPECT_EQ(a.reply.Results[0].Status, "unavailable");
  EXPECT_EQ(a.reply.Results[0].Error, "review did not finish before watch stopped");
  EXPECT_TRUE(t.EndedOk());
}

TEST(ServeTest, ASecondFinishJoinsTheFirst) {
  ServedWatcher t(true);
  t.Start();
  t.repo.write("main.go", "package main\n// second\n");
  auto first = t.Later("finish");
  ASSERT_TRUE(t.clock->WaitForSleepers(1));
  auto second = t.Later("finish");
  // Nothing tells a client that its control was taken but not answered;
  // give the second one time to reach the loop.
  EXPECT_FALSE(ready(second, 500ms));
  t.clock->Advance(1s);
  Answer a = first.get(), b = second.get();
  ASSERT_TRUE(a.status) << a.error();
  ASSERT_TRUE(b.status) << b.error();
  ASSERT_EQ(a.reply.Results.size(), 1u);
  ASSERT_EQ(b.reply.Results.size(), 1u);
  EXPECT_EQ(a.reply.Results[0].Status, "ready");
  EXPECT_EQ(b.reply.Results[0].ID, a.reply.Results[0].ID);
  EXPECT_EQ(t.Starts(), 1u);  // one final capture, one review
  EXPECT_TRUE(t.EndedOk());
}

TEST(ServeTest, FourReviewsRunAtOnceAndAJobThatNeverGetsASlotAnswersForItsRepository) {
  ServedWatcher t;
  std::vector<std::unique_ptr<testing::gitrepo::Repo>> others;
  t.Start();
  for (int i = 0; i < 4; ++i) {
    auto& r = others.emplace_back(std::make_unique<testing::gitrepo::Repo>());
    r->write("lib.go", "package lib\n");
    r->commitAll();
    Answer add = t.Call(Request{.Operation = "add", .Directory = r->root()});
    ASSERT_TRUE(add.status) << add.error();
  }
  t.repo.write("main.go", "package main\n// five\n");
  for (auto& r : others) r->write("lib.go", "package lib\n// five\n");

  // A checkpoint captures and schedules all five at once; each running
  // review then polls on the watcher's clock, holding its slot.
  auto checkpoint = t.Later("checkpoint");
  ASSERT_TRUE(t.clock->WaitForSleepers(4));
  EXPECT_FALSE(t.Eventually([&] { return t.Starts() > 4 || t.clock->Sleepers() > 4; }, 300ms));
  EXPECT_EQ(t.Starts(), 4u);

  t.clock->Advance(300s);
  ASSERT_TRUE(checkpoint.get().status);
  Answer r;
  ASSERT_TRUE(t.Eventually([&] {
    r = t.Op("results");
    return r.status && r.reply.Results.size() == 5 && !r.reply.ReviewPending;
  })) << r.error() << "; results: " << r.reply.Results.size();
  int timedOut = 0;
  for (const auto& res : r.reply.Results) {
    timedOut += res.Error == "review timed out after 300 seconds while waiting for a review slot" ? 1 : 0;
  }
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(t.Starts(), 4u);

  Answer cancel = t.Op("cancel");
  ASSERT_TRUE(cancel.status) << cancel.error();
  EXPECT_TRUE(t.EndedOk());
}

TEST(ServeTest, APerTurnWatcherWithoutControlsEndsAfterAnHourWhileFilesKeepChanging) {
  ServedWatcher t(true);
  t.Start();
  for (int i = 1; i <= 3; ++i) {
    t.repo.write("main.go", fmt::format("package main\n// edit {}\n", i));
    t.clock->Advance(20min);
    if (i == 3) break;
    // The write's events may reach the loop after the clock moved; their
    // debounce then holds the periodic rescan off until the clock moves on.
    ASSERT_TRUE(t.Eventually([&] { return t.Starts() == static_cast<size_t>(i); }, 2s) ||
                t.AdvanceUntil([&] { return t.Starts() == static_cast<size_t>(i); }, 1s))
        << i;
    // The change moved the half-hour idle limit, so at 40 minutes it lives.
    EXPECT_FALSE(t.Ended()) << i;
  }
  EXPECT_TRUE(t.EndedOk());
  EXPECT_TRUE(socketGone(t.cfg.ControlKey));
}

TEST(ServeTest, AFileRewrittenWithoutPauseIsReviewedWithinTheDebounceCap) {
  ServedWatcher t;
  // The job captures (a capture of a file being rewritten fails, which
  // does not matter here): its start shows that the rescan ran.
  t.cfg.RequireHypotheses = true;
  t.cfg.Agent = "claude";
  std::atomic<bool> started{false};
  t.cfg.JobStarted = [&](const std::string&, int64_t) { started = true; };
  t.Start();
  // A rewrite every 100 ms of the clock for 2.5 s, then nothing moves: only
  // a debounce capped at 2 s from the first event has fired by then (the
  // periodic rescan is held off while the debounce is pending).
  for (int step = 0; step < 25 && !started; ++step) {
    t.repo.write("main.go", fmt::format("package main\n// rewrite {}\n", step));
    (void)t.Eventually([&] { return started.load(); }, 30ms);
    t.clock->Advance(100ms);
  }
  EXPECT_TRUE(started || t.Eventually([&] { return started.load(); }, 10s));
}

// A checkpoint looks at the worktree again every time: a file written
// through a hard link from outside the watched tree raises no file event
// there, and is reviewed all the same.
TEST(ServeTest, CheckpointCapturesAnEditThatRaisedNoFileEvent) {
  ServedWatcher t(true);
  // Outside the watched tree; the user's Git files of the machine must not
  // decide what is known either.
  testing::TempDir home;
  t.cfg.Env = t.cfg.Env.With("HOME", home.path()).With("XDG_CONFIG_HOME", home.path() + "/.config");
  t.cfg.RequireHypotheses = true;
  t.cfg.Agent = "claude";
  std::atomic<int> scans{0};
  t.cfg.ScanStarted = [&] { ++scans; };
  const std::string other = home / "main.go";
  ASSERT_EQ(::link((t.repo.root() + "/main.go").c_str(), other.c_str()), 0) << std::strerror(errno);
  t.Start();

  Answer idle = t.Op("checkpoint");
  ASSERT_TRUE(idle.status) << idle.error();
  EXPECT_TRUE(idle.reply.HypothesisRequests.empty());
  EXPECT_EQ(scans, 2);

  std::ofstream(other, std::ios::app) << "// TODO check the bounds\n";
  Answer edited = t.Op("checkpoint");
  ASSERT_TRUE(edited.status) << edited.error();
  ASSERT_EQ(edited.reply.HypothesisRequests.size(), 1u);
  EXPECT_NE(edited.reply.HypothesisRequests[0].Diff.find("+// TODO check the bounds"), std::string::npos);
  EXPECT_EQ(scans, 3);
  ASSERT_TRUE(t.Op("cancel").status);
  EXPECT_TRUE(t.EndedOk());
}

TEST(ServeTest, PerTurnCheckpointHandsOverTheAssessmentRequest) {
  ServedWatcher t(true);
  t.cfg.RequireHypotheses = true;
  t.cfg.Agent = "claude";
  t.Start();
  t.repo.write("main.go", "package main\n// TODO check the bounds\n");
  Answer cp = t.Op("checkpoint");
  ASSERT_TRUE(cp.status) << cp.error();
  ASSERT_EQ(cp.reply.HypothesisRequests.size(), 1u);
  const HypothesisRequest& req = cp.reply.HypothesisRequests[0];
  EXPECT_EQ(req.Repository, t.repo.root());
  EXPECT_EQ(req.Revision, 1);
  EXPECT_NE(req.Diff.find("+// TODO check the bounds"), std::string::npos);
  EXPECT_TRUE(cp.reply.ReviewPending);
  EXPECT_FALSE(cp.reply.OtherReviewPending);

  Answer answered = t.Call(Request{.Hypotheses = HypothesisResponse{.Status = "superseded",
                                                                    .Reason = "a newer edit follows",
                                                                    .RequestID = req.RequestID,
                                                                    .Hypotheses = std::vector<ferrowick::WorkspaceHypothesis>{}},
                                   .Operation = "hypotheses"});
  ASSERT_TRUE(answered.status) << answered.error();
  Answer r;
  ASSERT_TRUE(t.Eventually([&] {
    r = t.Op("results");
    return r.status && !r.reply.ReviewPending && r.reply.Results.size() == 1;
  })) << r.error();
  EXPECT_EQ(r.reply.Results[0].Status, "unavailable");
  EXPECT_EQ(r.reply.Results[0].Error, "agent assessment superseded: a newer edit follows");

  // Nothing new: the next checkpoint is answered at once and the watcher
  // goes on watching.
  Answer again = t.Op("checkpoint");
  ASSERT_TRUE(again.status) << again.error();
  EXPECT_TRUE(again.reply.HypothesisRequests.empty());
  EXPECT_FALSE(t.Ended());
  ASSERT_TRUE(t.Op("cancel").status);
  EXPECT_TRUE(t.EndedOk());
}

}  // namespace serve_test
}  // namespace velmor::sessionwatch
