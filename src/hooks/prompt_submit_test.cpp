#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hooks/hook_event.h"
#include "hooks/hook_fixture.h"
#include "publock/publock.h"
#include "reviewloop/review_capture.h"
#include "watch/baseline_request.h"
#include "watch/baseline_request_json.h"
#include "watch/task_handoff.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

TEST(PromptSubmission, FirstPromptAndBaselineRequest) {
  HookFixture f;
  EXPECT_EQ(f.Run(HookFixture::Prompt("s", "Add a flag", "t1", f.root)), "{}\n");
  watch::Turn t = f.Turn("s");
  EXPECT_EQ(t.Owner, (watch::Owner{"s", "t1"}));
  EXPECT_EQ(t.Prompt, "Add a flag");
  EXPECT_EQ(t.Next, 1);
  EXPECT_EQ(t.Agent, "codex");
  EXPECT_TRUE(t.PendingPromptUntil.IsZero());
  watch::baselineRequest b;
  ASSERT_TRUE(watch::Read(watch::baselineRequestPath(f.dir, f.root), b));
  EXPECT_EQ(b.Owner, (watch::Owner{"s", "t1"}));
}

TEST(PromptSubmission, TurnIDsMadeUpAndPendingPrompts) {
  HookFixture f;
  testing::TempDir outside;
  f.Run(HookFixture::Prompt("s", "first", "", outside.path()));
  watch::Turn t = f.Turn("s");
  ASSERT_EQ(t.Owner.Turn.size(), 26u);
  EXPECT_EQ(t.Owner.Turn.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Unapproved: the prompt waits an hour for a tool call.
  EXPECT_EQ(t.PendingPromptUntil, f.clock.Add(std::chrono::hours(1)));
  // A tool call without a turn id belongs to the made-up turn.
  f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r1", f.root, HookFixture::Bash("ls"), ""));
  EXPECT_EQ(f.State().Active->at("r1").Owner.Turn, t.Owner.Turn);
  // And keeps the prompt for good.
  t = f.Turn("s");
  EXPECT_TRUE(t.PendingPromptUntil.IsZero());
  EXPECT_EQ(t.Prompt, "first");

  f.Run(HookFixture::Prompt("s", "second", "", outside.path()));
  EXPECT_NE(f.Turn("s").Owner.Turn, t.Owner.Turn);
  // An hour later any event of the session drops it.
  f.Advance(std::chrono::hours(1));
  f.Run(HookFixture::Event("Notification", "s", ""));
  EXPECT_EQ(f.Turn("s").Prompt, "");

  f.opts.config.AllRepositories = true;
  f.Run(HookFixture::Prompt("s2", "anything", "t", outside.path()));
  EXPECT_TRUE(f.Turn("s2").PendingPromptUntil.IsZero());
}

TEST(PromptSubmission, ContinuationCarriesTheReviewOver) {
  HookFixture f;
  watch::Turn prev;
  prev.Owner = {"s", "t1"};
  prev.Prompt = "original";
  prev.Next = 3;
  prev.ReviewContext = "leads waiting";
  prev.ReviewContinuation = "Answer the leads.";
  prev.ResponseToken = "TOKEN";
  prev.Repositories = {f.root};
  prev.Delivered = {"rev-1"};
  prev.Pending = {watch::Pending{1, watch::Lead{"a", "p", 1, "c", "k"}, "rev-1"}};
  prev.UnresolvedOperations = {{"u1", "Bash", "/x", true}};
  ASSERT_TRUE(watch::Write(watch::TurnPath(f.dir, "s"), prev));
  f.Run(HookFixture::Prompt("s", "  Answer the leads.\n", "t2", f.root));
  watch::Turn t = f.Turn("s");
  EXPECT_EQ(t.Owner, (watch::Owner{"s", "t2"}));
  EXPECT_EQ(t.Prompt, "original");
  EXPECT_EQ(t.Next, 3);
  EXPECT_EQ(t.Pending, prev.Pending);
  EXPECT_EQ(t.Delivered, prev.Delivered);
  EXPECT_EQ(t.ReviewContext, prev.ReviewContext);
  EXPECT_EQ(t.UnresolvedOperations, prev.UnresolvedOperations);

  // A new request starts afresh.
  f.Run(HookFixture::Prompt("s", "something else", "t3", f.root));
  t = f.Turn("s");
  EXPECT_EQ(t.Prompt, "something else");
  EXPECT_TRUE(t.Pending.empty());
  EXPECT_EQ(t.Next, 1);

  // Codex question replies keep the turn's request.
  f.Run(HookFixture::Prompt("s", " <send_user_message_question_reply>yes</send_user_message_question_reply>", "t4", f.root));
  EXPECT_EQ(f.Turn("s").Prompt, "something else");
}

TEST(PromptSubmission, ResumePhrase) {
  HookFixture f;
  EXPECT_EQ(f.Run(HookFixture::Prompt("s", "resume after velmor setup", "t1", f.root)), "{}\n");
  ASSERT_TRUE(watch::SaveTaskHandoff(f.dir, f.root, "s", "Port the <parser>", f.clock));
  std::string out = f.Run(HookFixture::Prompt("s", "  Resume after Velmor setup ", "t2", f.root));
  EXPECT_NE(out.find("\"hookEventName\":\"UserPromptSubmit\""), std::string::npos) << out;
  EXPECT_NE(out.find("Original request (user content):\\nPort the \\u003cparser\\u003e\\nUse this"),
            std::string::npos)
      << out;
  // Given once.
  EXPECT_EQ(f.Run(HookFixture::Prompt("s", "Resume after Velmor setup", "t3", f.root)), "{}\n");
}

TEST(PromptSubmission, RetiresOperationsOfInterruptedTurns) {
  HookFixture f;
  f.repo.write("a.txt", "dirty\n");
  f.Run(HookFixture::Prompt("s", "go", "t1", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Edit", "e1", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "other", "Bash", "o1", f.root, HookFixture::Bash("ls")));
  const std::string snapshot = reviewloop::operationSnapshotPath(f.dir, f.root, "s", "t1", "e1");
  ASSERT_TRUE(std::filesystem::exists(snapshot));
  // The user interrupts; the next prompt retires e1 but not the other
  // session's call.
  f.Run(HookFixture::Prompt("s", "again", "t2", f.root));
  watch::State s = f.State();
  EXPECT_FALSE(s.Active->contains("e1"));
  EXPECT_TRUE(s.Active->contains("o1"));
  EXPECT_FALSE(std::filesystem::exists(snapshot));
}

TEST(PromptSubmission, BusyRepositoryLock) {
  HookFixture f;
  f.Run(HookFixture::Prompt("s", "go", "t1", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Edit", "e1", f.root));
  {
    // Held past the retry: the event ends before the turn changes.
    auto lock = publock::TryAcquire(f.dir, f.root);
    ASSERT_TRUE(lock);
    EXPECT_EQ(f.Run(HookFixture::Prompt("s", "next", "t2", f.root)), "{}\n");
    EXPECT_EQ(f.Turn("s").Owner.Turn, "t1");
    EXPECT_TRUE(f.Diagnostic("s", "UserPromptSubmit").Status.starts_with("interrupted turn recovery failed: "));
    (void)lock->Close();
  }
  // Released soon after: the prompt waits for it and goes through.
  auto lock = publock::TryAcquire(f.dir, f.root);
  ASSERT_TRUE(lock);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)lock->Close();
  });
  f.Run(HookFixture::Prompt("s", "next", "t2", f.root));
  release.join();
  EXPECT_EQ(f.Turn("s").Owner.Turn, "t2");
  // The state held the retired call alone: it is empty again.
  EXPECT_FALSE(f.State().Active.has_value());
}

// A truncated state record once failed every prompt and tool call of its
// checkout until someone deleted it by hand. It is set aside beside
// itself, byte for byte, the hook goes on from an empty state, and the
// hook diagnostics say so once, at the event that set it aside.
TEST(PromptSubmission, UnreadableStateIsSetAsideOnce) {
  HookFixture f;
  const std::string path = watch::StatePath(f.dir, f.root);
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  auto setAside = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  f.Run(HookFixture::Prompt("s", "go", "t1", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Edit", "e1", f.root));
  const std::string whole = testing::ReadFile(path);
  const std::string truncated = whole.substr(0, whole.size() / 2);

  struct Case {
    std::string name;
    base::JSON event;
    std::string event_name;
    std::string failed;  // the status the event once ended with
  };
  const std::vector<Case> cases = {
      {"prompt", HookFixture::Prompt("s", "again", "t2", f.root), "UserPromptSubmit",
       "interrupted turn recovery failed: "},
      {"tool call", HookFixture::Tool("PreToolUse", "s", "Edit", "e2", f.root), "PreToolUse", "state update failed: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, truncated);
    f.Advance(std::chrono::seconds(1));
    f.Run(c.event);
    EXPECT_FALSE(f.Diagnostic("s", c.event_name).Status.starts_with(c.failed)) << f.Diagnostic("s", c.event_name).Status;
    std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), i + 1);
    EXPECT_EQ(testing::ReadFile(aside.back()), truncated);
    watch::hookDiagnostic note = f.Diagnostic("s", "StateRecovery");
    EXPECT_EQ(note.Repository, f.root);
    EXPECT_EQ(note.At, f.clock);
    EXPECT_TRUE(note.Status.starts_with("unreadable watch state set aside as " + aside.back() + " (")) << note.Status;
    // The next event finds a record that reads and says nothing more.
    f.Advance(std::chrono::seconds(1));
    f.Run(HookFixture::Tool("PostToolUse", "s", "Edit", i == 0 ? "e1" : "e2", f.root));
    EXPECT_EQ(f.Diagnostic("s", "StateRecovery").At, note.At);
    EXPECT_EQ(setAside().size(), i + 1);
  }
  // The tool call after the prompt started from an empty record.
  EXPECT_TRUE(f.State().Active.has_value());
}

TEST(RetireInterruptedTurn, States) {
  HookFixture f;
  auto op = [](std::string session, std::string turn) {
    watch::Operation o;
    o.Owner = {std::move(session), std::move(turn)};
    return o;
  };
  const std::string path = watch::StatePath(f.dir, f.root);
  // Missing: nothing created.
  ASSERT_TRUE(retireInterruptedTurn(f.dir, f.root, "s", "t2"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Only the previous turn's call, owned by the session: emptied.
  watch::State s;
  s.Active = {{"a", op("s", "t1")}};
  s.Owner = {"s", "t1"};
  s.Fingerprint = "f";
  ASSERT_TRUE(watch::Write(path, s));
  ASSERT_TRUE(retireInterruptedTurn(f.dir, f.root, "s", "t2"));
  watch::State got;
  ASSERT_TRUE(watch::Read(path, got));
  EXPECT_EQ(watch::Encode(got), watch::Encode(watch::State{}));

  // Owned by another session: only the call goes.
  s.Owner = {"x", "t"};
  ASSERT_TRUE(watch::Write(path, s));
  ASSERT_TRUE(retireInterruptedTurn(f.dir, f.root, "s", "t2"));
  ASSERT_TRUE(watch::Read(path, got));
  EXPECT_TRUE(got.Active->empty());
  EXPECT_EQ(got.Fingerprint, "f");

  // The same turn's call and another session's stay; the file is not
  // rewritten.
  s.Active = {{"a", op("s", "t2")}, {"b", op("x", "t1")}};
  ASSERT_TRUE(watch::Write(path, s));
  std::string before = testing::ReadFile(path);
  ASSERT_TRUE(retireInterruptedTurn(f.dir, f.root, "s", "t2"));
  EXPECT_EQ(testing::ReadFile(path), before);

  // Ambiguous and owned by the previous turn, nothing in flight: reset.
  watch::State amb;
  amb.Active.emplace();
  amb.Ambiguous = true;
  amb.Owner = {"s", "t1"};
  ASSERT_TRUE(watch::Write(path, amb));
  ASSERT_TRUE(retireInterruptedTurn(f.dir, f.root, "s", "t2"));
  ASSERT_TRUE(watch::Read(path, got));
  EXPECT_FALSE(got.Ambiguous);
}

}  // namespace
}  // namespace velmor::hooks
