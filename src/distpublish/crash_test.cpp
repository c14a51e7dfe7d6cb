// Publications stopped at every durable step, each in a child process of
// its own: killed (as a power cut or an OOM kill would) or failed there.
// A fresh process then recovers, and the project's dist must be the
// previous one or the new one as the journal left on disk says, never a
// mixture, never none where there was one, with nothing of the
// publication left behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "base/context.h"
#include "distpublish/fixture_test.h"
#include "distpublish/publish.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::distpublish {
namespace crash_test {

using fixture_test::Layout;
using fixture_test::OldDist;
using fixture_test::Tree;
using velmor::testing::StepAction;
using velmor::testing::TempDir;

// The publications and recoveries the children run: crash_test_child.cpp.

bool FullRun() { return std::getenv("VELMOR_REPOSITORY_CRASH_FULL") != nullptr; }

const std::vector<OldDist> kOldDists = {OldDist::kNone, OldDist::kDirectory, OldDist::kLink};

// The project as a fresh layout has it, and as a finished publication
// leaves it.
struct Outcomes {
  Tree before, after;
  long steps = 0;
};

Outcomes Expected(const std::string& dir, OldDist old) {
  Layout l(dir);
  l.Make(old);
  Outcomes o;
  o.before = l.Whole();
  auto run = velmor::testing::RunStepBody("dist-publish", StepAction::kCount, 0, {dir});
  EXPECT_TRUE(run.Exited(0)) << run.out;
  o.steps = run.Steps();
  o.after = l.Whole();
  return o;
}

// Recovers in a fresh process and names what the project holds: "before",
// "after" or a description of anything else.
std::string RecoverAndName(const Layout& l, const Outcomes& o) {
  auto rec = velmor::testing::RunStepBody("dist-recover", StepAction::kPlain, 0, {l.root});
  if (!rec.Exited(0)) return "recovery failed: " + rec.out;
  if (l.HasJournal()) return "journal left";
  if (!l.Leftovers().empty()) return "left " + l.Leftovers().front();
  if (!l.StateDebris().empty()) return "state debris " + l.StateDebris().front();
  auto now = l.Whole();
  if (now == o.before) return "before";
  if (now == o.after) return "after";
  std::string diff;
  for (const auto& [k, v] : now) {
    auto it = o.after.find(k);
    if (it == o.after.end() || it->second != v) diff += " " + k + "=" + v;
  }
  return "a third state:" + diff;
}

// What a stop leaves, by the journal on disk: the new dist only from
// "published" on. No journal means the publication did not start or has
// finished: outcomes never go back from after to before.
std::string Want(const std::string& journal_state, const std::string& previous) {
  if (journal_state == "published") return "after";
  if (journal_state.empty()) return previous;
  return "before";
}

// CI kills at every step over a previous dist directory and at every
// fourth without one or over a link; the full run at every step of each.
TEST(DistPublishCrash, KillAtEveryStep) {
  for (OldDist old : kOldDists) {
    SCOPED_TRACE(fixture_test::OldDistName(old));
    TempDir tmp;
    const Outcomes o = Expected(tmp / "count", old);
    ASSERT_GT(o.steps, 20);
    const long stride = FullRun() || old == OldDist::kDirectory ? 1 : 4;
    std::string previous = "before";
    for (long n = 1; n <= o.steps; n += stride) {
      SCOPED_TRACE(n);
      Layout l(tmp / ("run" + std::to_string(n)));
      l.Make(old);
      auto run = velmor::testing::RunStepBody("dist-publish", StepAction::kKill, n, {l.root});
      ASSERT_TRUE(run.Killed()) << run.out;
      const std::string state = l.JournalState();
      const std::string got = RecoverAndName(l, o);
      EXPECT_EQ(got, Want(state, previous)) << "journal " << state;
      previous = got;
      std::filesystem::remove_all(l.root);
    }
    if (stride == 1) {
      EXPECT_EQ(previous, "after");
    }
  }
}

// A failed step: an error leaves the previous dist (once recovered), a
// success the new one. Flushes retried and clean-ups after the commit may
// fail without failing the publication.
TEST(DistPublishCrash, FailAtEveryStep) {
  // CI fails every other step over a previous dist directory; the full run
  // every step of each kind of previous dist.
  const std::vector<OldDist> olds = FullRun() ? kOldDists : std::vector<OldDist>{OldDist::kDirectory};
  for (OldDist old : olds) {
    SCOPED_TRACE(fixture_test::OldDistName(old));
    TempDir tmp;
    const Outcomes o = Expected(tmp / "count", old);
    long failures = 0;
    const long stride = FullRun() ? 1 : 2;
    for (long n = 1; n <= o.steps; n += stride) {
      SCOPED_TRACE(n);
      Layout l(tmp / ("run" + std::to_string(n)));
      l.Make(old);
      auto run = velmor::testing::RunStepBody("dist-publish", StepAction::kFail, n, {l.root});
      ASSERT_TRUE(run.Exited(0) || run.Exited(1)) << run.out;
      if (run.Exited(1)) failures++;
      EXPECT_EQ(RecoverAndName(l, o), run.Exited(0) ? "after" : "before") << run.out;
      std::filesystem::remove_all(l.root);
    }
    EXPECT_GT(failures, o.steps / stride / 2);
  }
}

// Recovery itself killed at each of its steps, then run again: the
// outcome it was heading for. CI stops the publication once with the
// previous dist moved aside (the recovery that renames most); the full
// run at every step, also without a previous dist.
TEST(DistPublishCrash, KillDuringRecovery) {
  std::vector<OldDist> olds = {OldDist::kDirectory};
  if (FullRun()) olds.push_back(OldDist::kNone);
  for (OldDist old : olds) {
    SCOPED_TRACE(fixture_test::OldDistName(old));
    TempDir tmp;
    const Outcomes o = Expected(tmp / "count", old);
    std::set<std::string> states_seen;
    for (long n = 1; n <= o.steps; ++n) {
      Layout probe(tmp / "probe");
      probe.Make(old);
      auto killed = velmor::testing::RunStepBody("dist-publish", StepAction::kKill, n, {probe.root});
      ASSERT_TRUE(killed.Killed());
      const std::string state = probe.JournalState();
      std::filesystem::remove_all(probe.root);
      if (state.empty()) continue;
      const bool first_in_state = states_seen.insert(state).second;
      if (!FullRun() && (!first_in_state || state != "backup-moved")) continue;
      SCOPED_TRACE(n);
      SCOPED_TRACE(state);
      const std::string want = state == "published" ? "after" : "before";
      // How many steps recovery takes from here.
      Layout c(tmp / "recount");
      c.Make(old);
      ASSERT_TRUE(velmor::testing::RunStepBody("dist-publish", StepAction::kKill, n, {c.root}).Killed());
      auto counted = velmor::testing::RunStepBody("dist-recover", StepAction::kCount, 0, {c.root});
      ASSERT_TRUE(counted.Exited(0)) << counted.out;
      std::filesystem::remove_all(c.root);
      for (long m = 1; m <= counted.Steps(); ++m) {
        SCOPED_TRACE(m);
        Layout l(tmp / "run");
        l.Make(old);
        ASSERT_TRUE(velmor::testing::RunStepBody("dist-publish", StepAction::kKill, n, {l.root}).Killed());
        ASSERT_TRUE(velmor::testing::RunStepBody("dist-recover", StepAction::kKill, m, {l.root}).Killed());
        EXPECT_EQ(RecoverAndName(l, o), want);
        std::filesystem::remove_all(l.root);
      }
    }
    EXPECT_EQ(states_seen.size(), 4u);
  }
}

// Publications of two outputs in turn, each killed at a random moment
// (mostly while it copies), each followed by recovery: dist is always the
// one before or the one being published. CI kills a few times; the full
// run VELMOR_KILL_LOOP_KILLS times (default 1000).
TEST(DistPublishKillLoop, OldOrNewAfterEveryKill) {
  const char* wanted = std::getenv("VELMOR_KILL_LOOP_KILLS");
  const long kills_wanted = FullRun() ? (wanted ? std::atol(wanted) : 1000) : 5;
  TempDir tmp;
  Layout l(tmp / "p");
  l.Make(OldDist::kDirectory);
  const std::string outputs[2] = {tmp / "a", tmp / "b"};
  for (int i = 0; i < 2; ++i) {
    for (int f = 0; f < 300; ++f) {
      fixture_test::WriteFile(fmt::format("{}/d{}/f{}.js", outputs[i], f % 7, f), fmt::format("{} {}", i, f) + std::string(2000, 'x'), 0644);
    }
  }
  const Tree trees[2] = {fixture_test::TreeOf(outputs[0]), fixture_test::TreeOf(outputs[1])};
  auto name = [&](const Tree& t) { return t == trees[0] ? "a" : t == trees[1] ? "b" : t == l.Whole() ? "?" : "neither"; };
  // How long one whole publication takes here: the window to kill in.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PublishDist(base::Context::Background(), l.State(), l.Project(), outputs[0]));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, std::max<long>(1, whole * 5 / 4));
  int current = 0;
  long kills = 0, runs = 0;
  while (kills < kills_wanted && !HasFailure()) {
    const int next = 1 - current;
    auto run = velmor::testing::RunStepBody("dist-publish-killed", StepAction::kPlain, 0,
                                            {l.root, outputs[next], std::to_string(delay(rng))});
    ++runs;
    if (run.Killed()) ++kills;
    ASSERT_TRUE(run.Killed() || run.Exited(0)) << run.out;
    auto rec = RecoverDistPublication(l.State(), l.Project());
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_TRUE(l.Leftovers().empty()) << l.Leftovers().front();
    ASSERT_FALSE(l.HasJournal());
    const Tree dist = l.Dist();
    if (dist == trees[next]) {
      current = next;
    } else {
      ASSERT_TRUE(!run.Exited(0) && dist == trees[current]) << "after run " << runs << ": " << name(dist);
    }
  }
  std::fprintf(stderr, "kill loop: %ld kills in %ld runs\n", kills, runs);
}

}  // namespace crash_test
}  // namespace velmor::distpublish
