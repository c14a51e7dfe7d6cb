// When the loop resumes a completed edit and when it leaves it: the cases
// run against a real repository's capture and the state files as the
// hooks write them.
#include "reviewloop/loop_fixture.h"
#include "watch/hook_diagnostics.h"
#include "watch/hook_diagnostics_json.h"

namespace velmor::reviewloop {
namespace {

using looptest::loopWorld;

const watch::Owner kOwner{"s", "t1"};

// One row of the table: arrange alters an otherwise resumable edit, and a null arrange leaves it
// resumable. With resumed and opKept both false, the operation is dropped without a review
// request.
struct resumeCase {
  std::string name;
  std::function<void(watch::State&, watch::Operation&, watch::Turn&, base::Time now)> arrange;
  bool resumed;
  bool opKept;  // the operation is still active afterwards
};

// Each row starts from an edit that qualifies: started two minutes ago, completed one minute ago,
// in a loop running for an hour, with the worktree changed since Before. A row then breaks one
// condition, so a wrong result points at that check.
TEST(ResumeCompletedEdit, ResumesOnlyTheOneSettledEditOfTheCurrentTurn) {
  const std::vector<resumeCase> cases = {
      {"resumed", nullptr, true, false},
      {"two operations", [](watch::State& s, watch::Operation& op, watch::Turn&, base::Time) {
         (*s.Active)["other"] = op;
       }, false, true},
      {"completed before the loop started", [](watch::State&, watch::Operation& op, watch::Turn&, base::Time now) {
         // Two hours ago falls before StartedAt, which is set to one hour ago.
         op.CompletedAt = now.Add(-std::chrono::hours(2));
       }, false, true},
      {"started over 30 minutes ago", [](watch::State&, watch::Operation& op, watch::Turn&, base::Time now) {
         // Age is measured from the start of the tool call, so 31 minutes exceeds the 30-minute
         // window although completion is still one minute ago.
         op.Started = now.Add(-std::chrono::minutes(31));
       }, false, true},
      {"the session moved on", [](watch::State&, watch::Operation&, watch::Turn& t, base::Time) {
         // The session stays "s", so the turn file is found; the owner comparison is what stops
         // the resume.
         t.Owner.Turn = "t2";
       }, false, true},
      {"not attributable", [](watch::State&, watch::Operation& op, watch::Turn&, base::Time) {
         op.Attributable = false;
       }, false, true},
      {"a review requested after it", [](watch::State& s, watch::Operation& op, watch::Turn&, base::Time) {
         // One second past the completion is enough: the later request already covers the edit, so
         // the operation is removed and no new request is made.
         s.RequestedAt = op.CompletedAt.Add(std::chrono::seconds(1));
         s.Owner = kOwner;
       }, false, false},
  };
  for (const resumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    loopWorld w;
    w.seed();
    w.repo.write("src/f0.c", "int f0 = 1;\n");
    const base::Time now = looptest::wallNow();
    w.runner.StartedAt = now.Add(-std::chrono::hours(1));
    // The clock is pinned so that the ages above are exact however long the capture takes.
    w.runner.Now = [now] { return now.ToSys(); };
    watch::Operation op{.Owner = kOwner, .Before = std::string(watch::kCleanDigest),
                        .Started = now.Add(-std::chrono::minutes(2)), .Attributable = true,
                        .CompletedAt = now.Add(-std::chrono::minutes(1))};
    watch::State s;
    // Active is optional and has to hold a map before arrange writes into it.
    s.Active.emplace();
    watch::Turn t{.Agent = "claude", .Owner = kOwner, .Prompt = "fix it", .Next = 1};
    // Runs before op is stored under "e1", so changes to op reach the state file. The row that
    // adds "other" ends up with two active operations.
    if (c.arrange) c.arrange(s, op, t, now);
    (*s.Active)["e1"] = op;
    ASSERT_TRUE(watch::Write(watch::StatePath(w.runner.Root, w.repo.root()), s));
    ASSERT_TRUE(watch::Write(watch::TurnPath(w.runner.Root, "s"), t));

    auto got = resumeCompletedEdit(base::Context::Background(), w.runner, w.repo.root(), looptest::captureOf(w.repo.root()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.resumed);
    watch::State after;
    ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, w.repo.root()), after));
    // Removing the operation erases its entry but keeps the map, so Active can be dereferenced in
    // every row.
    EXPECT_EQ(after.Active->contains("e1"), c.opKept);
    if (c.resumed) {
      // The request carries the completion time, one minute before the pinned clock, not the time
      // of the resume.
      EXPECT_EQ(after.RequestedAt, op.CompletedAt);
      EXPECT_EQ(after.Owner, kOwner);
      EXPECT_EQ(after.Prompt, "fix it");
      EXPECT_NE(after.AgentDiff.find("+int f0 = 1;"), std::string::npos) << after.AgentDiff;
    }
  }
}

// Both halves end with no active operation and no request time, but the first succeeds with false
// while the second returns an error and leaves a feed and a diagnostic behind.
TEST(ResumeCompletedEdit, UnchangedContentIsDroppedAndAnOversizedDiffGivenUp) {
  loopWorld w;
  w.seed();
  const base::Time now = looptest::wallNow();
  w.runner.Now = [now] { return now.ToSys(); };
  w.runner.StartedAt = now.Add(-std::chrono::hours(1));
  // Writes a whole new state and turn, so the second half inherits nothing from the first.
  auto arrange = [&](const std::string& before) {
    watch::State s;
    s.Active.emplace();
    (*s.Active)["e1"] = watch::Operation{.Owner = kOwner, .Before = before, .Started = now.Add(-std::chrono::minutes(2)),
                                         .Attributable = true, .CompletedAt = now.Add(-std::chrono::minutes(1))};
    ASSERT_TRUE(watch::Write(watch::StatePath(w.runner.Root, w.repo.root()), s));
    ASSERT_TRUE(watch::Write(watch::TurnPath(w.runner.Root, "s"),
                             watch::Turn{.Agent = "claude", .Owner = kOwner, .Prompt = "p", .Next = 1}));
  };

  w.repo.write("src/f0.c", "int f0 = 2;\n");
  sourcesnapshot::Capture cap = looptest::captureOf(w.repo.root());
  // Using the capture's own digest as Before means the edit left the content as it was, so no diff
  // is needed.
  arrange(cap.Digest);
  auto got = resumeCompletedEdit(base::Context::Background(), w.runner, w.repo.root(), cap);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  watch::State s;
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, w.repo.root()), s));
  EXPECT_TRUE(s.Active->empty());
  EXPECT_TRUE(s.RequestedAt.IsZero());

  // Over the agent diff's limit: given up at the first attempt.
  w.repo.write("src/big.c", std::string(kMaxAgentDiffBytes + 1024, 'x') + "\n");
  // Captured again because cap still describes the worktree without big.c.
  cap = looptest::captureOf(w.repo.root());
  arrange(std::string(watch::kCleanDigest));
  got = resumeCompletedEdit(base::Context::Background(), w.runner, w.repo.root(), cap);
  // Diff attempts are repeated only for ErrEditDiffFailed; this different error ends the edit on
  // its first attempt, and it is returned even though the state was written.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCaptureEditScope())) << got.error().message();
  watch::Feed f = w.hook.feed();
  EXPECT_EQ(f.AssessmentStatus, "unavailable");
  EXPECT_EQ(f.FailureCode, "capture_edit_scope");
  EXPECT_EQ(f.Owner, kOwner);
  EXPECT_EQ(f.Fingerprint, cap.Digest);
  ASSERT_TRUE(watch::Read(watch::StatePath(w.runner.Root, w.repo.root()), s));
  EXPECT_TRUE(s.Active->empty());
  // The fingerprint names the capture that was given up, while the zero request time below shows
  // that no review was requested for it.
  EXPECT_EQ(s.Fingerprint, cap.Digest);
  EXPECT_TRUE(s.RequestedAt.IsZero());
  watch::hookDiagnostic d;
  ASSERT_TRUE(watch::Read(watch::hookDiagnosticPath(w.runner.Root, "s", "CaptureRecovery"), d));
  EXPECT_EQ(d.ToolID, "e1");
  // The diagnostic holds the same message the caller receives.
  EXPECT_EQ(d.Status, got.error().message());
}

}  // namespace
}  // namespace velmor::reviewloop
