// The activation evidence of Claude and Codex sessions, played through the
// operations the hook handler calls.
#include "watch/agent_activation.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "watch/hook_diagnostics.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {
namespace {

// Each test or table case builds its own world, so records do not leak between them. The clock is
// the plain member now, passed to the calls, so a test moves time by assigning it. dir is built
// from tmp and has to stay declared after it.
struct activationWorld {
  testing::TempDir tmp;
  std::string dir = tmp / "state";
  std::string repo = "/work/checkout";
  base::Time now = base::Time::Unix(1'800'000'000);

  void turn(const std::string& session, const std::string& id, const std::string& agent, const std::string& prompt) {
    // A fatal assertion returns only from this helper; the test carries on with the failure
    // recorded.
    ASSERT_TRUE(Write(TurnPath(dir, session), Turn{.Agent = agent, .Owner = {session, id}, .Prompt = prompt, .Next = 1}));
  }
  Turn readTurn(const std::string& session) {
    Turn t;
    (void)Read(TurnPath(dir, session), t);
    return t;
  }
  std::string claude(const std::string& session = "s") { return ClaudeActivationStatus(dir, repo, session, now); }
  // A tool event of the session as the hook handler passes it.
  base::Status tool(std::string_view event, Owner owner, bool eventHasTurn = true) {
    // The stored turn is read anew for each event. owner is a copy, so a made-up turn id does not
    // reach the caller; a test of that id has to call activateClaudeHook itself.
    Turn t = readTurn(owner.Session);
    return activateClaudeHook(dir, repo, t, owner, event, eventHasTurn, now);
  }
};

TEST(ClaudeActivation, BootstrapTaskBecomesTheTurnAndBothEventsMakeItReady) {
  activationWorld w;
  ASSERT_TRUE(BeginClaudeActivation(w.dir, w.repo, "s", "  port the parser  ", w.now));
  EXPECT_EQ(w.claude(), "waiting_for_hooks");
  // Claude's events carry no turn id: the turn is made up from the record.
  Turn held;
  Owner owner{"s", ""};
  ASSERT_TRUE(activateClaudeHook(w.dir, w.repo, held, owner, "PreToolUse", false, w.now));
  EXPECT_TRUE(owner.Turn.starts_with("onboard-")) << owner.Turn;
  EXPECT_EQ(held.Prompt, "port the parser");
  EXPECT_EQ(w.readTurn("s").Owner, owner);
  EXPECT_EQ(w.claude(), "waiting_for_hooks") << "only PreToolUse seen";
  // The owner now carries the made-up id, and the bootstrap flag is already cleared, so the
  // default eventHasTurn of true has no effect here.
  ASSERT_TRUE(w.tool("PostToolUse", owner));
  EXPECT_EQ(w.claude(), "ready");

  // Another turn's events change nothing; a new prompt starts over.
  w.turn("s", "t9", "claude", "next");
  // The call succeeds without writing: the record belongs to the onboard- turn, so both marks stay
  // set and the status fails on the owner comparison instead.
  ASSERT_TRUE(w.tool("PreToolUse", {"s", "t9"}));
  EXPECT_EQ(w.claude(), "unconfirmed") << "the recorded turn is no longer current";
  advanceClaudeActivation(w.dir, w.repo, "s", "t9", w.now);
  EXPECT_EQ(w.claude(), "waiting_for_hooks");
  ASSERT_TRUE(w.tool("PreToolUse", {"s", "t9"}));
  ASSERT_TRUE(w.tool("PostToolUse", {"s", "t9"}));
  EXPECT_EQ(w.claude(), "ready");

  // Five minutes after onboarding began, or before it, nothing counts.
  w.now = w.now.Add(std::chrono::minutes(5));
  // An age of exactly five minutes is already too old, because the record is checked with the
  // exclusive limit.
  EXPECT_EQ(w.claude(), "unconfirmed");
  // This puts the clock five minutes before the record was created, which gives a negative age.
  w.now = w.now.Add(-std::chrono::minutes(10));
  EXPECT_EQ(w.claude(), "unconfirmed");
}

TEST(ClaudeActivation, StartsFromTheSessionsTurnAndRefusesBadInput) {
  activationWorld w;
  w.turn("s", "t1", "claude", "fix the bug");
  // The task equals the stored prompt, so Bootstrap is false and the two events only set marks.
  ASSERT_TRUE(BeginClaudeActivation(w.dir, w.repo, "s", "fix the bug", w.now));
  ASSERT_TRUE(w.tool("PreToolUse", {"s", "t1"}));
  ASSERT_TRUE(w.tool("PostToolUse", {"s", "t1"}));
  EXPECT_EQ(w.claude(), "ready");
  EXPECT_EQ(w.readTurn("s").Prompt, "fix the bug") << "no bootstrap: the turn is left alone";

  // A turn that changed between onboarding and the first event.
  ASSERT_TRUE(BeginClaudeActivation(w.dir, w.repo, "s", "another task", w.now));
  // The stored prompt was "fix the bug", so the new task set Bootstrap with t1 as its starting
  // owner; t2 now takes over before any event arrives.
  w.turn("s", "t2", "claude", "meanwhile");
  base::Status st = w.tool("PreToolUse", {"s", "t2"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClaudeTurnChanged()));
  // The error left the record unwritten, with Bootstrap still set.
  EXPECT_EQ(w.claude(), "waiting_for_hooks");

  // Each pair breaks one limit by the smallest step: an empty session, 257 bytes against 256, 3001
  // characters against 3000.
  for (auto [session, task] : {std::pair<std::string, std::string>{"", "t"},
                               {std::string(257, 's'), "t"},
                               {"s", std::string(3001, 'x')}}) {
    base::Status bad = BeginClaudeActivation(w.dir, w.repo, session, task, w.now);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrInvalidClaudeActivation()));
  }
  // 3000 characters, not bytes.
  std::string wide;
  // Two bytes make one character here: 6000 bytes in all, but a count of 3000, which is still
  // allowed.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(BeginClaudeActivation(w.dir, w.repo, "s", wide, w.now));
}

TEST(CodexActivation, ReceiptTurnAndDiagnosticDecide) {
  struct codexCase {
    std::string name;
    std::function<void(activationWorld&)> arrange;
    std::string status;
    std::string message;  // a prefix
  };
  const std::vector<codexCase> cases = {
      {"no receipt", [](activationWorld& w) { w.turn("s", "t1", "codex", "task"); }, "pending",
       "No hook receipt for this repository and session."},
      {"processed", [](activationWorld& w) {
         w.turn("s", "t1", "codex", "task");
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now));
       }, "ready", "A hook processed the current task in this repository."},
      {"failed hook", [](activationWorld& w) {
         w.turn("s", "t1", "codex", "task");
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "capture failed: boom", w.now));
       }, "error", "capture failed: boom"},
      {"no prompt", [](activationWorld& w) {
         w.turn("s", "t1", "codex", "  ");
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now));
       }, "pending", "A tool hook is active, but the current task prompt is missing."},
      {"an earlier turn", [](activationWorld& w) {
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now));
         // The current turn has another id than the receipt, so the owners differ although the
         // receipt is fresh.
         w.turn("s", "t2", "codex", "task");
       }, "pending", "No recent hook receipt for the current task."},
      {"over five minutes old", [](activationWorld& w) {
         w.turn("s", "t1", "codex", "task");
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now.Add(-std::chrono::minutes(6))));
       }, "pending", "No recent hook receipt for the current task."},
      {"no turn record", [](activationWorld& w) {
         // The receipt alone is not enough: without a turn there is no owner to compare it with.
         // The expected text stops where the read error's own message begins.
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now));
       }, "error", "Cannot read current hook task: "},
      {"a newer failed receipt write", [](activationWorld& w) {
         w.turn("s", "t1", "codex", "task");
         // Five seconds older than the diagnostic, and still fresh: on its own this receipt would
         // give ready, so the case shows that the newer diagnostic comes first.
         ASSERT_TRUE(recordCodexHook(w.dir, w.repo, "s", "t1", "processed", w.now.Add(-std::chrono::seconds(5))));
         hookDiagnostic d{.At = w.now, .Event = "PostToolUse", .Repository = w.repo,
                          .Status = "activation receipt failed: disk full", .Owner = {"s", "t1"}};
         recordHookDiagnostic(w.dir, "s", d);
       }, "error", "activation receipt failed: disk full"},
  };
  for (const codexCase& c : cases) {
    SCOPED_TRACE(c.name);
    activationWorld w;
    c.arrange(w);
    auto [status, message] = CodexActivationStatus(w.dir, w.repo, "s", w.now);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

}  // namespace
}  // namespace velmor::watch
