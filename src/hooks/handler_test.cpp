/*
 * Checks the hook handler from the decoding of an event up to the state it leaves behind. The
 * first tests call the input, decision, agent name and mutation helpers directly. The others send
 * events through HookFixture, usually a PreToolUse, a change to the checkout and the matching
 * PostToolUse, and then read back the answer, the watch state, the turn record and the
 * diagnostics. The calls of one test share a state directory and a clock that moves when the test
 * advances it, so their order is part of what is tested.
 */
#include "hooks/handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hooks/hook_fixture.h"
#include "hooks/hook_input.h"
#include "reviewloop/review_capture.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

// The input holds two JSON values, and the session must come from the first. The double space and
// the 1.50 in tool_input show that raw members keep their text and are not parsed and written
// anew. A null prompt_id reads as an empty one, and "Prompt" is accepted for "prompt".
TEST(HookInputDecode, FirstValueUnknownKeysAndRawMembers) {
  auto in = decodeHookInput(
      R"({"session_id":"s","tool_input": {"command" : "ls",  "n":1.50},"extra":{"a":[1,2]},"tool_response":"done",)"
      R"("stop_hook_active":true,"Prompt":"folded","prompt_id":null} {"session_id":"second"})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Session, "s");
  EXPECT_EQ(in->Input, R"({"command" : "ls",  "n":1.50})");
  EXPECT_EQ(in->ToolResponse, R"("done")");
  EXPECT_TRUE(in->StopActive);
  EXPECT_EQ(in->Prompt, "folded");
  EXPECT_EQ(in->PromptID, "");

  // An exact key wins over a folded one, in either order.
  auto exact = decodeHookInput(R"({"prompt":"exact","PROMPT":"folded"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Prompt, "exact");

  // Written again with the record's keys, raw members as they came.
  auto again = decodeHookInput(encodeHookInput(*in));
  ASSERT_TRUE(again) << encodeHookInput(*in);
  EXPECT_EQ(*again, *in);

  // Empty text, values that are not objects, members of the wrong type and an unclosed object must
  // all be refused, not read as far as they go.
  for (const char* bad : {"", "[1]", "\"x\"", R"({"session_id":1})", R"({"session_id":"s")",
                          R"({"stop_hook_active":"yes"})"}) {
    EXPECT_FALSE(decodeHookInput(bad)) << bad;
  }
}

// Keys come out sorted, so additionalContext precedes hookEventName whatever the order of
// insertion. The newline in the text is escaped, which leaves the one at the end as the only real
// line break.
TEST(HookDecision, SortedEscapedOneLine) {
  base::JSON d = contextDecision("PreToolUse", "a<b>&c\nnext");
  d["systemMessage"] = "m";
  EXPECT_EQ(encodeDecision(d),
            "{\"hookSpecificOutput\":{\"additionalContext\":\"a\\u003cb\\u003e\\u0026c\\nnext\",\"hookEventName\":"
            "\"PreToolUse\"},\"systemMessage\":\"m\"}\n");
  EXPECT_EQ(encodeDecision(base::JSON::object()), "{}\n");
}

// The comparison is case-sensitive, so "CODEX" is no known agent; an empty list gives "other" too.
TEST(HookAgents, FirstExactNameCounts) {
  EXPECT_EQ(agentName({"codex", "claude"}), "codex");
  EXPECT_EQ(agentName({"claude"}), "claude");
  EXPECT_EQ(agentName({"CODEX"}), "other");
  EXPECT_EQ(agentName({}), "other");
}

TEST(Mutates, ToolNamesAndInputs) {
  struct Case {
    const char* tool;
    const char* input;
    bool want;
  } cases[] = {
      {"Edit", "{}", true},
      {"MultiEdit", "{}", true},
      {"Write", "{}", true},
      {"apply_patch", "{}", true},
      {"mcp__fs__write_file", "{}", true},
      {"fs.edit_file", "{}", true},
      {"server:write", "{}", true},
      {"NotebookEdit", "{}", true},
      {"TodoWrite", "{}", false},
      {"QuickEdit", "{}", false},
      {"Read", "{}", false},
      {"Bash", R"({"command":"echo x > f"})", true},
      {"Bash", R"({"command":"ls","cmd":"rm f"})", true},
      {"Bash", R"({"command":"ls"})", false},
      {"exec", R"("rm -rf build")", true},
      {"python", R"j({"code":"Path(p).write_text(s)"})j", true},
      {"python", R"j({"code":"print(1)"})j", false},
      {"Bash", "not json", false},
      {"Bash", "[\"rm f\"]", false},
  };
  for (const auto& c : cases) {
    HookInput in;
    in.Tool = c.tool;
    in.Input = c.input;
    EXPECT_EQ(mutates(base::Context::Background(), in), c.want) << c.tool << " " << c.input;
  }
}

// Without a session there is nothing to file a diagnostic under, so the handler must leave before
// it records one; the missing directory proves that it did.
TEST(HookHandler, EarlyExitsAnswerEmptyWithoutDiagnostic) {
  HookFixture f;
  for (const char* input : {"{}", "", "not json", R"({"hook_event_name":"Stop"})"}) {
    EXPECT_EQ(f.RunText(input), "{}\n") << input;
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/hook-diagnostics"));
  // Cut at the limit: the value is incomplete.
  std::string big = R"({"session_id":"s","prompt":")" + std::string(kMaxHookInput, 'x') + "\"}";
  // The session id lies before the cut and still does not count, because the value as a whole no
  // longer decodes.
  EXPECT_EQ(f.RunText(big), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/hook-diagnostics"));
}

// The second repository is a real checkout, so resolving it works and the approval is what fails.
// The agent gets the same empty answer as for an unknown event, and the diagnostic alone tells the
// two apart.
TEST(HookHandler, UnapprovedReadOnlyAndUnknownEvents) {
  HookFixture f;
  testing::gitrepo::Repo other;
  other.write("x", "x\n");
  other.commitAll();
  EXPECT_EQ(f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "t-1", other.root(), HookFixture::Bash("ls"))),
            "{}\n");
  auto d = f.Diagnostic("s", "PreToolUse");
  EXPECT_EQ(d.Status, "repository not approved");
  EXPECT_EQ(d.Owner, (watch::Owner{"s", "t1"}));
  EXPECT_TRUE(d.HasToolID);

  // No step of the handler acts on this event, so its diagnostic keeps the status "received".
  EXPECT_EQ(f.Run(HookFixture::Tool("SessionEnd", "s", "", "", f.root)), "{}\n");
  EXPECT_EQ(f.Diagnostic("s", "SessionEnd").Status, "received");
  // The history keeps both, oldest first.
  std::vector<watch::hookDiagnostic> history;
  ASSERT_TRUE(watch::Read(watch::hookHistoryPath(f.dir, "s"), history));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Event, "PreToolUse");
}

// The event carries a prompt id and an empty turn, so "p9" has to turn up as the owner's turn. The
// failure event must then close the call as a PostToolUse would, or e1 would stay active.
TEST(HookHandler, ClaudePromptIDAndFailureEventName) {
  HookFixture f;
  f.opts.agents = {"claude"};
  base::JSON pre = HookFixture::Tool("PreToolUse", "s", "Edit", "e1", f.root, base::JSON::object(), "");
  pre["prompt_id"] = "p9";
  f.Run(pre);
  EXPECT_EQ(f.State().Active->at("e1").Owner, (watch::Owner{"s", "p9"}));
  // The call changed nothing: the context names the event as received.
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUseFailure";
  post["tool_response"] = "boom";
  std::string out = f.Run(post);
  EXPECT_NE(out.find("\"hookEventName\":\"PostToolUseFailure\""), std::string::npos) << out;
  EXPECT_NE(out.find("no new reviewable changes"), std::string::npos) << out;
  EXPECT_TRUE(f.State().Active->empty());
  // From another agent the same name is an unknown event.
  f.opts.agents = {"codex"};
  EXPECT_EQ(f.Run(post), "{}\n");
}

// Follows one edit from start to request: the PreToolUse records the call against a clean
// checkout, the file changes, and the PostToolUse removes the call and stores the request with the
// diff.
TEST(HookToolCalls, EditRequestsAReview) {
  HookFixture f;
  base::JSON pre = HookFixture::Tool("PreToolUse", "s", "Edit", "e1", f.root);
  EXPECT_EQ(f.Run(pre), "{}\n");
  watch::State s = f.State();
  ASSERT_EQ(s.Active->size(), 1u);
  EXPECT_TRUE(s.Active->at("e1").Attributable);
  EXPECT_EQ(s.Fingerprint, "clean");
  // A clean checkout saves no snapshot.
  EXPECT_FALSE(std::filesystem::exists(reviewloop::reviewBaselinePath(f.dir, f.root, "s", "t1")));
  EXPECT_EQ(f.Turn("s").Repositories, std::vector<std::string>{f.root});

  // A repeated PreToolUse leaves the state file as it was.
  std::string before = testing::ReadFile(watch::StatePath(f.dir, f.root));
  // The clock moves so that a rewrite with a new time in it would show up as different bytes.
  f.Advance(std::chrono::seconds(3));
  f.Run(pre);
  EXPECT_EQ(testing::ReadFile(watch::StatePath(f.dir, f.root)), before);

  f.repo.write("a.txt", "one\nedited\n");
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUse";
  // The answer is empty although a review was requested: the request lives in the state, where the
  // checks below find it.
  EXPECT_EQ(f.Run(post), "{}\n");
  s = f.State();
  EXPECT_TRUE(s.Active->empty());
  EXPECT_EQ(s.Owner, (watch::Owner{"s", "t1"}));
  // The clock stands three seconds after the first PreToolUse, so this also shows that the request
  // is dated to the completion.
  EXPECT_EQ(s.RequestedAt, f.clock);
  EXPECT_NE(s.AgentDiff.find("+edited"), std::string::npos) << s.AgentDiff;
  EXPECT_EQ(s.Agent, "codex");
  EXPECT_TRUE(std::filesystem::exists(reviewloop::reviewCapturePath(f.dir, f.root)));
  EXPECT_EQ(f.Diagnostic("s", "PostToolUse").Status, "processed");
}

TEST(HookToolCalls, CodexPatchAndToolResponses) {
  HookFixture f;
  testing::TempDir elsewhere;
  // Codex's apply_patch names the file in its patch; its working directory
  // is outside the checkout.
  base::JSON in = base::JSON::object();
  in["patch"] = "*** Begin Patch\n*** Update File: " + f.root + "/a.txt\n@@\n-one\n+patched\n*** End Patch\n";
  base::JSON pre = HookFixture::Tool("PreToolUse", "s", "apply_patch", "p1", elsewhere.path(), in, "codex-turn");
  // A nested value under an unknown key must not disturb the decoding.
  pre["unknown_key"] = base::JSON::object({{"nested", base::JSON::array({1, 2})}});
  f.Run(pre);
  watch::State s = f.State();
  ASSERT_TRUE(s.Active->contains("p1"));
  EXPECT_TRUE(s.Active->at("p1").Attributable);
  EXPECT_EQ(s.Active->at("p1").Owner, (watch::Owner{"s", "codex-turn"}));
  f.repo.write("a.txt", "patched\n");
  // Responses as an object or as a string change nothing here.
  for (base::JSON response : {base::JSON::object({{"output", "Success"}}), base::JSON("Success")}) {
    // Both rounds complete the same call p1, so the second arrives after the call was already
    // handled; owner and diff must hold after both.
    base::JSON post = pre;
    post["hook_event_name"] = "PostToolUse";
    post["tool_response"] = response;
    f.Run(post);
  }
  s = f.State();
  EXPECT_EQ(s.Owner, (watch::Owner{"s", "codex-turn"}));
  EXPECT_NE(s.AgentDiff.find("+patched"), std::string::npos) << s.AgentDiff;
}

// The call is not attributable, because "cat a.txt" writes nothing. A change found at its
// PostToolUse therefore has no known author, and the state must turn ambiguous instead of
// crediting the session.
TEST(HookToolCalls, ReadOnlyCallDuringWhichTheCheckoutChanged) {
  HookFixture f;
  base::JSON pre = HookFixture::Tool("PreToolUse", "s", "Bash", "r1", f.root, HookFixture::Bash("cat a.txt"));
  f.Run(pre);
  EXPECT_FALSE(f.State().Active->at("r1").Attributable);
  // Someone else edits between the two events.
  f.repo.write("b.txt", "changed behind the hook\n");
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUse";
  std::string out = f.Run(post);
  watch::State s = f.State();
  EXPECT_TRUE(s.Ambiguous);
  // Must be an ASSERT, since the next line dereferences the conflict.
  ASSERT_TRUE(s.Conflict);
  EXPECT_EQ(s.Conflict->Reason, "unattributed_content_change");
  EXPECT_EQ(f.Diagnostic("s", "PostToolUse").Status, "ambiguous edit ownership");
  EXPECT_NE(out.find("hookSpecificOutput"), std::string::npos) << out;
}

// The file is dirty before the first call, so a baseline and an operation snapshot are saved,
// unlike in EditRequestsAReview, where the checkout is clean. The write of s2 begins while a1 is
// still open, which is the overlap, and the conflict names a1 as the other call.
TEST(HookToolCalls, TwoSessionsInOneCheckout) {
  HookFixture f;
  f.repo.write("a.txt", "dirty\n");
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a1", f.root));
  EXPECT_TRUE(std::filesystem::exists(reviewloop::reviewBaselinePath(f.dir, f.root, "s1", "t1")));
  EXPECT_TRUE(std::filesystem::exists(reviewloop::operationSnapshotPath(f.dir, f.root, "s1", "t1", "a1")));
  f.Run(HookFixture::Tool("PreToolUse", "s2", "Write", "b1", f.root));
  watch::State s = f.State();
  ASSERT_TRUE(s.Conflict);
  EXPECT_EQ(s.Conflict->Reason, "overlapping_writes");
  EXPECT_EQ(s.Conflict->OtherToolID, "a1");
  // The session that ran into the conflict finds the same one in its own diagnostic.
  EXPECT_EQ(f.Diagnostic("s2", "PreToolUse").Conflict, s.Conflict);
}

// After a1 is completed s1 owns the request, and its a2 is still open when b1 of s2 starts and
// finishes. The test requires a conflict and an ambiguous state but leaves the reason open.
TEST(HookToolCalls, EditOfAnotherSessionWhileOwned) {
  HookFixture f;
  // s1 edits and owns the request.
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a1", f.root));
  f.repo.write("a.txt", "first\n");
  f.Run(HookFixture::Tool("PostToolUse", "s1", "Edit", "a1", f.root));
  ASSERT_EQ(f.State().Owner.Session, "s1");
  // s2's read-only call starts and s2's edit completes through a call that
  // was already in flight: the owner is another session.
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a2", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "s2", "Edit", "b1", f.root));
  f.repo.write("b.txt", "second\n");
  f.Run(HookFixture::Tool("PostToolUse", "s2", "Edit", "b1", f.root));
  watch::State s = f.State();
  ASSERT_TRUE(s.Conflict);
  EXPECT_TRUE(s.Ambiguous);
}

// Contrasts two changes of owner: from turn t1 to t2 within session s1, which must stay
// unambiguous, and from s1 to s2, which must end in a conflict.
TEST(HookToolCalls, ChangedOwnerAndANewTurnOfTheSameSession) {
  HookFixture f;
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a1", f.root));
  f.repo.write("a.txt", "first\n");
  f.Run(HookFixture::Tool("PostToolUse", "s1", "Edit", "a1", f.root));
  // The same session's next turn simply takes over.
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a2", f.root, base::JSON::object(), "t2"));
  f.repo.write("a.txt", "second\n");
  f.Run(HookFixture::Tool("PostToolUse", "s1", "Edit", "a2", f.root, base::JSON::object(), "t2"));
  watch::State s = f.State();
  EXPECT_FALSE(s.Ambiguous);
  EXPECT_EQ(s.Owner, (watch::Owner{"s1", "t2"}));

  // Another session's edit completing while s1 owns the state; its
  // PreToolUse came while a write of s1 was in flight, so the state was
  // not released.
  f.Run(HookFixture::Tool("PreToolUse", "s1", "Edit", "a3", f.root, base::JSON::object(), "t2"));
  f.Run(HookFixture::Tool("PreToolUse", "s2", "Edit", "b1", f.root));
  // No file changes between the start and the end of a3, and b1 is still open at this point.
  f.Run(HookFixture::Tool("PostToolUse", "s1", "Edit", "a3", f.root, base::JSON::object(), "t2"));
  f.repo.write("b.txt", "theirs\n");
  f.Run(HookFixture::Tool("PostToolUse", "s2", "Edit", "b1", f.root));
  s = f.State();
  ASSERT_TRUE(s.Conflict);
  // Either reason passes: an overlap can be recorded as early as b1's PreToolUse, as
  // TwoSessionsInOneCheckout shows, and a changed owner when b1 completes.
  EXPECT_TRUE(s.Conflict->Reason == "changed_owner" || s.Conflict->Reason == "overlapping_writes")
      << s.Conflict->Reason;
}

// The limit itself still counts as in time: at exactly 30 minutes the call "old" is kept, at 31 it
// is gone. The expiry shows after another call's PreToolUse, so r1 and r2 are there to trigger the
// look at the state.
TEST(HookToolCalls, ExpiryAfterThirtyMinutes) {
  HookFixture f;
  f.Run(HookFixture::Tool("PreToolUse", "s", "Edit", "old", f.root));
  f.Advance(std::chrono::minutes(30));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r1", f.root, HookFixture::Bash("ls")));
  EXPECT_TRUE(f.State().Active->contains("old"));
  f.Advance(std::chrono::minutes(1));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r2", f.root, HookFixture::Bash("ls")));
  watch::State s = f.State();
  EXPECT_FALSE(s.Active->contains("old"));
  ASSERT_TRUE(s.Conflict);
  EXPECT_EQ(s.Conflict->Reason, "unfinished_write_expired");
  EXPECT_EQ(s.Conflict->OtherToolID, "old");
}

// The turn is written by hand with the owner {s, t1}, the one the fixture's events carry by
// default. The review context must be handed out once: the call without an id leaves it in place,
// r1 receives it and clears it along with the continuation, and r2 gets an empty answer.
TEST(HookToolCalls, MissingToolIDAndWaitingReviewContext) {
  HookFixture f;
  watch::Turn t;
  t.Owner = {"s", "t1"};
  t.Next = 1;
  t.ReviewContext = "Review found <2> leads";
  t.ReviewContinuation = "continue";
  ASSERT_TRUE(watch::Write(watch::TurnPath(f.dir, "s"), t));
  // Without a tool id the context stays for a later call.
  f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "", f.root, HookFixture::Bash("ls")));
  EXPECT_EQ(f.Diagnostic("s", "PreToolUse").Status, "missing tool use ID");
  EXPECT_EQ(f.Turn("s").ReviewContext, t.ReviewContext);
  std::string out = f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r1", f.root, HookFixture::Bash("ls")));
  // The angle brackets arrive escaped, as the decision encoder writes them.
  EXPECT_NE(out.find("Review found \\u003c2\\u003e leads"), std::string::npos) << out;
  EXPECT_EQ(f.Turn("s").ReviewContext, "");
  EXPECT_EQ(f.Turn("s").ReviewContinuation, "");
  EXPECT_EQ(f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r2", f.root, HookFixture::Bash("ls"))), "{}\n");
}

}  // namespace
}  // namespace velmor::hooks
