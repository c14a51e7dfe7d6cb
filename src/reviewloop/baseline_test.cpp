// Baseline requests and all-changes reviews against the stand-in, with the
// hook's locks held by another process where it matters.
#include "reviewloop/baseline.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "publock/publock.h"
#include "reviewloop/loop_fixture.h"
#include "standin/repositories.h"
#include "support/child_body.h"
#include "watch/baseline_request.h"

namespace velmor::reviewloop {
namespace {

namespace baseline_test {

using looptest::captureOf;
using looptest::eventually;
using looptest::fastTimings;
using looptest::loopWorld;
using looptest::runningLoop;
using looptest::wallNow;

int64_t uploaded(standin::StandIn& s) {
  int64_t n = 0;
  for (const auto& [k, v] : standin::RepositoryBodyBytes(s)) n += v;
  return n;
}

// Holds a named lock of a state directory until its input closes; says
// "held" once it has it. Args: directory, lock name.
int holdLockBody(const std::vector<std::string>& a) {
  auto lock = publock::TryAcquire(a.at(0), a.at(1));
  if (!lock) return 2;
  std::puts("held");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
const bool kHoldLockBody = testing::RegisterChildBody("watch-hold-lock", &holdLockBody);

base::Child holdLock(const std::string& dir, const std::string& name) {
  auto child = base::Child::Start(base::Context::Background(), testing::ChildBodyOptions("watch-hold-lock", {dir, name}));
  EXPECT_TRUE(child);
  auto ready = child->ReadSome(base::Context::Background(), base::Stream::kStdout, 16);
  EXPECT_TRUE(ready && *ready == "held\n");
  return std::move(*child);
}

}  // namespace baseline_test

TEST(PrepareBaseline, OncePerRequestAfterTheLoopStartedForAllowedCurrentTurns) {
  using namespace baseline_test;
  loopWorld w;
  w.seed(20);
  std::string repo = w.repo.root();
  base::Time start = wallNow();
  watch::Owner o{"s", "t"};
  watch::Owner remembered;
  loopTimings t = fastTimings();

  // Before the loop started: not prepared.
  w.hook.prompt(o, "p");
  ASSERT_TRUE(watch::Write(watch::baselineRequestPath(w.runner.Root, repo), watch::baselineRequest{o, start.Add(-std::chrono::seconds(1))}));
  prepareBaseline(base::Context::Background(), w.runner, repo, start, remembered, t);
  EXPECT_EQ(uploaded(*w.srv), 0);

  // A current request: prepared once.
  watch::requestBaseline(w.runner.Root, repo, o.Session, o.Turn);
  prepareBaseline(base::Context::Background(), w.runner, repo, start, remembered, t);
  int64_t once = uploaded(*w.srv);
  EXPECT_GT(once, 0);
  EXPECT_EQ(remembered, o);
  EXPECT_TRUE(w.logBuf.contains("repo: preparing the repository baseline before edits."));
  prepareBaseline(base::Context::Background(), w.runner, repo, start, remembered, t);
  EXPECT_EQ(uploaded(*w.srv), once);

  // Another turn's request while the session is in this one: not used.
  remembered = {};
  watch::requestBaseline(w.runner.Root, repo, o.Session, "t-old");
  prepareBaseline(base::Context::Background(), w.runner, repo, start, remembered, t);
  EXPECT_TRUE(remembered.Session.empty());

  // A repository the configuration does not allow.
  watch::requestBaseline(w.runner.Root, repo, o.Session, o.Turn);
  Runner other = w.runner;
  other.Config.Directories = {"/somewhere/else"};
  prepareBaseline(base::Context::Background(), other, repo, start, remembered, t);
  EXPECT_TRUE(remembered.Session.empty());
  EXPECT_EQ(uploaded(*w.srv), once);

  // The edit review that follows sends only the edited file.
  w.repo.write("src/f3.c", "int f3 = 1;\n");
  w.hook.request(o);
  standin::ResetRepositoryBodyBytes(*w.srv);
  auto cap = captureOf(repo);
  ASSERT_TRUE(reviewForRequest(base::Context::Background(), repo, nullptr, w.runner, cap, t));
  EXPECT_LT(uploaded(*w.srv), once / 2);
}

TEST(QueueAllChanges, QueuesOnceForTheCurrentTurnNeverWithBothLocks) {
  using namespace baseline_test;
  loopWorld w;
  w.seed();
  std::string repo = w.repo.root();
  w.runner.Config.AllChanges = true;
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "review everything");
  watch::requestBaseline(w.runner.Root, repo, o.Session, o.Turn);

  w.repo.write("src/f0.c", "int f0 = 42;\n");
  auto cap = captureOf(repo);
  ASSERT_TRUE(queueAllChanges(base::Context::Background(), w.runner, repo, cap));
  watch::State s;
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, repo), s));
  EXPECT_EQ(s.Agent, "filesystem");
  EXPECT_TRUE(s.HypothesesSubmitted);
  EXPECT_EQ(s.Owner, o);
  EXPECT_EQ(s.Fingerprint, cap.Digest);
  EXPECT_EQ(s.Prompt, "review everything");
  EXPECT_NE(s.AgentDiff.find("+int f0 = 42;"), std::string::npos);
  ASSERT_TRUE(s.Active.has_value());
  EXPECT_TRUE(s.Active->empty());
  watch::Turn t;
  ASSERT_TRUE(watch::Read(watch::TurnPath(w.runner.Root, o.Session), t));
  EXPECT_EQ(t.Repositories, std::vector<std::string>{repo});

  // Queued again: the same request stands, the turn lists the checkout once.
  ASSERT_TRUE(queueAllChanges(base::Context::Background(), w.runner, repo, cap));
  watch::State again;
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, repo), again));
  EXPECT_EQ(again.RequestedAt, s.RequestedAt);
  ASSERT_TRUE(watch::Read(watch::TurnPath(w.runner.Root, o.Session), t));
  EXPECT_EQ(t.Repositories.size(), 1u);

  // The hook holds the session's lock: the request is written under the
  // repository's lock, which is free again when the session lock refuses.
  w.repo.write("src/f1.c", "int f1 = 43;\n");
  auto cap2 = captureOf(repo);
  {
    base::Child holder = holdLock(w.runner.Root, o.Session);
    base::Status st = queueAllChanges(base::Context::Background(), w.runner, repo, cap2);
    ASSERT_FALSE(st);
    EXPECT_TRUE(publock::Busy(st.error())) << st.error().message();
    ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, repo), again));
    EXPECT_EQ(again.Fingerprint, cap2.Digest);
    EXPECT_TRUE(watch::Locked(w.runner.Root, repo, [] { return base::Ok(); }));
  }
  // The hook holds the repository's lock: busy, nothing written.
  w.repo.write("src/f2.c", "int f2 = 44;\n");
  auto cap3 = captureOf(repo);
  {
    base::Child holder = holdLock(w.runner.Root, repo);
    base::Status st = queueAllChanges(base::Context::Background(), w.runner, repo, cap3);
    ASSERT_FALSE(st);
    EXPECT_TRUE(publock::Busy(st.error()));
    ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, repo), again));
    EXPECT_EQ(again.Fingerprint, cap2.Digest);
  }

  // Outside all-changes mode, or for a turn that is not current: nothing.
  Runner off = w.runner;
  off.Config.AllChanges = false;
  ASSERT_TRUE(queueAllChanges(base::Context::Background(), off, repo, cap3));
  w.hook.prompt(watch::Owner{"s", "t2"}, "next");
  ASSERT_TRUE(queueAllChanges(base::Context::Background(), w.runner, repo, cap3));
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, repo), again));
  EXPECT_EQ(again.Fingerprint, cap2.Digest);
}

TEST(AllChangesLoop, ANewPromptInTheSameTurnIsReviewedWithoutAChange) {
  using namespace baseline_test;
  loopWorld w;
  w.seed();
  std::string repo = w.repo.root();
  w.runner.Config.AllChanges = true;
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  w.repo.write("src/f0.c", "int f0 = 1; // TODO all\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "first");
  runningLoop loop(w.runner, repo, fastTimings());
  watch::requestBaseline(w.runner.Root, repo, o.Session, o.Turn);
  ASSERT_TRUE(eventually([&] { return w.logBuf.count("scrutin review completed in") == 1; })) << w.logBuf.text();
  EXPECT_TRUE(w.logBuf.contains("repo: source change detected."));
  auto first = base::Parse(w.srv->Requests("/v1/reviews/workspace").back().Body).value();
  EXPECT_EQ(first["scrutin"], true);
  EXPECT_EQ(first["review_scope"], "diff");
  EXPECT_EQ(first["client"]["agent"], "filesystem");

  // The same turn asks again (a new request time), the worktree unchanged.
  ASSERT_TRUE(watch::Locked(w.runner.Root, repo, [&]() -> base::Status {
    watch::State s;
    VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, repo), s));
    s.RequestedAt = wallNow();
    return watch::Write(watch::StatePath(w.runner.Root, repo), s);
  }));
  ASSERT_TRUE(eventually([&] { return w.logBuf.count("scrutin review completed in") == 2; })) << w.logBuf.text();
}

}  // namespace
}  // namespace velmor::reviewloop
