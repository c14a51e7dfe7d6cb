// The review loop end to end: real repositories (SHA-1 and SHA-256), real
// inotify, the stand-in service, and the hook played from another process
// with the same locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "reviewloop/loop_fixture.h"
#include "standin/repositories.h"
#include "standin/workspace_reviews.h"
#include "support/child_body.h"

namespace velmor::reviewloop {
namespace {

namespace loop_test {

using looptest::eventually;
using looptest::fastTimings;
using looptest::loopWorld;
using looptest::runningLoop;
using looptest::wallNow;

// The hook of another process: a prompt, then a request for the worktree
// as it is. Args: state dir, repository, session, turn, prompt.
int hookRequestBody(const std::vector<std::string>& a) {
  if (a.size() != 5) return 2;
  watch::Owner o{a[2], a[3]};
  base::Status turn = watch::Locked(a[0], o.Session, [&]() -> base::Status {
    watch::Turn t;
    t.Owner = o;
    t.Prompt = a[4];
    t.Next = 1;
    return watch::Write(watch::TurnPath(a[0], o.Session), t);
  });
  if (!turn) return 3;
  sourcesnapshot::Capture c;
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Dir = a[1];
  if (!sourcesnapshot::CaptureWorktree(base::Context::Background(), opts, c)) return 4;
  base::Status req = watch::Locked(a[0], a[1], [&]() -> base::Status {
    VELMOR_TRY(watch::Write(reviewCapturePath(a[0], a[1]), c));
    watch::State s;
    s.Agent = "codex";
    s.Owner = o;
    s.Fingerprint = c.Digest;
    s.RequestedAt = looptest::wallNow();
    s.AgentDiff = "+ an edit\n";
    s.HypothesesSubmitted = true;
    s.Prompt = a[4];
    s.Active = std::map<std::string, watch::Operation>{};
    return watch::Write(watch::StatePath(a[0], a[1]), s);
  });
  return req ? 0 : 5;
}
const bool kHookRequestBody = testing::RegisterChildBody("watch-hook-request", &hookRequestBody);

void playHook(const loopWorld& w, const watch::Owner& o, const std::string& prompt) {
  auto child = base::Child::Start(base::Context::Background(),
                                  testing::ChildBodyOptions("watch-hook-request",
                                                            {w.runner.Root, w.repo.root(), o.Session, o.Turn, prompt}));
  ASSERT_TRUE(child) << child.error().message();
  auto exit = child->Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->exit_code, 0);
}

std::vector<base::JSON> submissions(standin::StandIn& s) {
  std::vector<base::JSON> out;
  for (const auto& r : s.Requests("/v1/reviews/workspace")) {
    if (r.Method == "POST") out.push_back(base::Parse(r.Body).value());
  }
  return out;
}

// Bytes the stand-in received for tree uploads so far.
int64_t uploadBytes(standin::StandIn& s) {
  int64_t n = 0;
  for (const auto& [family, bytes] : standin::RepositoryBodyBytes(s)) n += bytes;
  return n;
}

}  // namespace loop_test

class LoopEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopEndToEnd, HookRequestFromAnotherProcessIsReviewedAndItsLeadsReachTheFeed) {
  using namespace loop_test;
  loopWorld w(GetParam());
  w.seed(40);
  // Only inotify can wake this loop: its fallback scan is an hour away.
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  loopTimings t = fastTimings();
  runningLoop loop(w.runner, w.repo.root(), t);
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));

  w.repo.write("src/f1.c", "int f1;\n// TODO handle the error\n");
  watch::Owner o{"sess-1", "turn-1"};
  std::string prompt = "Fix the parser";
  playHook(w, o, prompt);
  // The feed is written before the line that tells of it.
  ASSERT_TRUE(eventually([&] { return w.logBuf.contains("repo: scrutin review completed in"); }))
      << w.logBuf.text();
  watch::Feed f = w.hook.feed();
  EXPECT_EQ(f.Owner, o);
  ASSERT_EQ(f.Leads.size(), 1u);
  EXPECT_EQ(f.Leads[0].Path, "src/f1.c");
  EXPECT_EQ(f.Leads[0].Line, 2);
  EXPECT_FALSE(f.ReviewID.empty());
  EXPECT_FALSE(f.URL.empty());
  EXPECT_EQ(f.FullReviewStatus, "running");

  auto subs = submissions(*w.srv);
  ASSERT_EQ(subs.size(), 1u);
  const base::JSON& s = subs[0];
  EXPECT_EQ(s["revision"], 1);
  EXPECT_EQ(s["review_continuity"], true);
  EXPECT_TRUE(s["hypotheses"].is_null());
  EXPECT_EQ(s["agent_diff"], "+ an edit\n");
  EXPECT_EQ(s["client"]["name"], "Velmor CLI");
  EXPECT_EQ(s["client"]["agent"], "codex");
  EXPECT_EQ(s["user_request"]["prompt"], prompt);
  EXPECT_EQ(s["user_request"]["session_id"], "sess-1");
  EXPECT_EQ(s["user_request"]["turn_id"], "turn-1");
  EXPECT_NE(s["diff"].get<std::string>().find("TODO handle the error"), std::string::npos);
  EXPECT_TRUE(w.logBuf.contains("repo: agent change detected."));
  EXPECT_TRUE(w.logBuf.contains("(1 area;"));

  // The loop's own work (its git runs, feed, revision and cache writes)
  // did not wake it; traffic of the state directory that is not this
  // repository's does not either. A feedback file does, once.
  int before = loop.passes();
  int64_t firstUpload = uploadBytes(*w.srv);
  testing::WriteFile(w.runner.Root + "/heartbeat.json", "\"x\"");
  testing::WriteFile(w.runner.Root + "/watch.log", "line\n");
  ASSERT_TRUE(watch::Write(watch::StatePath(w.runner.Root, "/elsewhere"), watch::State{}));
  watch::Feedback fb{standin::WorkspaceLeadID(f.ReviewID, 0), f.ReviewID, "fixed", "done", true};
  ASSERT_TRUE(watch::Write(watch::feedbackPath(w.runner.Root, fb.ReviewID, fb.ID), fb));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(watch::feedbackPath(w.runner.Root, fb.ReviewID, fb.ID)); }));
  EXPECT_EQ(loop.passes(), before + 1) << w.logBuf.text();

  // A second request after a one-file edit: revision 2 of the same group,
  // and the upload carries that file, not the tree.
  w.repo.write("src/f2.c", "int f2; // FIXME second\n");
  playHook(w, watch::Owner{"sess-1", "turn-2"}, "again");
  ASSERT_TRUE(eventually([&] { return w.logBuf.count("repo: scrutin review completed in") == 2; }))
      << w.logBuf.text();
  subs = submissions(*w.srv);
  EXPECT_EQ(subs[1]["revision"], 2);
  EXPECT_EQ(subs[1]["review_group_id"], subs[0]["review_group_id"]);
  EXPECT_NE(subs[1]["review_id"], subs[0]["review_id"]);
  int64_t secondUpload = uploadBytes(*w.srv) - firstUpload;
  EXPECT_LT(secondUpload, firstUpload / 4) << firstUpload << " then " << secondUpload;
  loop.stop();
}

INSTANTIATE_TEST_SUITE_P(ObjectFormats, LoopEndToEnd, ::testing::Values("sha1", "sha256"));

TEST(LoopWakes, ACheckoutRewritingManyFilesWakesOncePerSettleNeverPerFile) {
  using namespace loop_test;
  loopWorld w;
  for (int i = 0; i < 300; ++i) w.repo.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".c", "a\n");
  w.repo.commitAll("a");
  w.repo.git({"checkout", "-q", "-b", "other"});
  for (int i = 0; i < 300; ++i) w.repo.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".c", "b\n");
  w.repo.commitAll("b");
  w.runner.Interval = std::chrono::hours(1);
  loopTimings t = fastTimings();
  t.settle = settleTimings{};  // the product's: 750 ms of quiet, 2 s at most
  runningLoop loop(w.runner, w.repo.root(), t);
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));
  int before = loop.passes();
  w.repo.git({"checkout", "-q", "main"});
  // A record the service refuses for good marks the end: once it is gone,
  // the wakes of the checkout have all been taken.
  watch::Feedback fb{std::string(64, 'a'), "gone", "fixed", "r", true};
  std::string path = watch::feedbackPath(w.runner.Root, fb.ReviewID, fb.ID);
  ASSERT_TRUE(watch::Write(path, fb));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
  int wakes = loop.passes() - before;
  EXPECT_GE(wakes, 1);
  // A slow machine may take more than one 2 s settle for the checkout;
  // per file it would be hundreds.
  EXPECT_LE(wakes, 8) << "600 file changes";
}

}  // namespace
}  // namespace velmor::reviewloop
