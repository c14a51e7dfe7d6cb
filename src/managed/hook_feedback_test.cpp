/*
 * Checks the exact text a hook gets back for given task results. The helpers build result bodies
 * and the expected JSON as strings, a table runs them through HookFeedbackForAgent, and a second
 * test covers the additions made for claude after a tool call. Expected messages are mostly
 * written out again here, so a change of wording in the code has to be made in both places.
 */
#include "managed/hook_feedback.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "ferrowick/notice_render.h"
#include "ferrowick/notices_json.h"

namespace velmor::managed {
namespace hook_feedback_test {

// Three lead ids that differ in every character, so that a mixed-up key cannot match by chance.
const std::string kLead1(64, '1');
const std::string kLead2(64, '2');
const std::string kLead3(64, '3');

// A reviewed result whose quick assessment has three leads; sent says which
// responses the service confirmed.
std::string reviewed(std::string state, bool sent2, std::string extra = "") {
  // The first lead is answered and sent under r1, the second is answered with sent as given, and
  // the third is answered only under r0. Against review r1 that leaves one pending response when
  // sent2 is true and two when it is false. extra lands just before the closing brace, so it must
  // bring its own leading comma.
  return R"({"state":")" + state + R"(","review":{"id":"r1","status":"completed","early_assessment":{"status":"ready","leads":[{"id":")" +
         kLead1 + R"("},{"id":")" + kLead2 + R"("},{"id":")" + kLead3 + R"("}]}},"responses":{"r1:)" + kLead1 +
         R"(":{"lead_id":")" + kLead1 + R"(","status":"fixed","reason":"x","agrees":true,"sent":true},"r1:)" + kLead2 +
         R"(":{"lead_id":")" + kLead2 + R"(","status":"fixed","reason":"x","agrees":true,"sent":)" +
         (sent2 ? "true" : "false") + R"(},"r0:)" + kLead3 + R"(":{"lead_id":")" + kLead3 +
         R"(","status":"fixed","reason":"x","agrees":true,"sent":true}})" + extra + "}";
}

// A key with its array and no braces around them, to be spliced into a body after the state.
const std::string kNotice =
    R"("notices":[{"notify_user":true,"display_markdown":"**Update ready**","id":"n1","revision":1,"kind":"update","message":"Update <now>"}])";

// Holds both the raw retry_command and its display form; the feedback shows the display form, and
// the expected text below relies on that.
const std::string kStateAccess =
    R"({"state":"state_access_required","error":"open /s/managed/tasks/x.json: permission denied","operation":"open","path":"/s/managed/tasks/x.json","retry_command":["/bin/velmor","task","hook","h"],"retry_command_display":"'/bin/velmor' 'task' 'hook' 'h'","retry_cwd":"/w","action":"Ask the host."})";

const std::string kCheckFailed = "Velmor could not check the review. Resume the prepared task and inspect its status.";
const std::string kQuickRunning =
    "Velmor Quick review is still running. Use task state and Quick readiness, not aggregate review status or "
    "full_review.status. Deep runs in the background; wait for it only when explicitly requested.";

// The notice of kNotice as the agent reads it, and a text as it stands
// inside a JSON string.
std::string noticeForAgent() {
  ferrowick::ClientNotice n;
  // Cuts out what lies between the first [ and the last ], which is one object only as long as
  // kNotice holds a single notice and no other brackets.
  EXPECT_TRUE(base::Unmarshal(kNotice.substr(kNotice.find('[') + 1, kNotice.rfind(']') - kNotice.find('[') - 1), n));
  return ferrowick::FormatNoticeForAgent(n);
}
// Lets the JSON writer do the escaping and strips the outer quotes, so that a newline in the text
// becomes a backslash and an n, ready to be placed inside a larger literal.
std::string escaped(const std::string& text) {
  std::string quoted = base::Write(base::JSON(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The reason goes in as it stands, so the caller must escape it first. That is why the expected
// texts below spell a line break with two backslashes.
std::string block(const std::string& reason) { return R"({"decision":"block","reason":")" + reason + R"("})"; }
// additionalContext stands before hookEventName because the output has its keys sorted.
std::string context(const std::string& event, const std::string& text) {
  return R"({"hookSpecificOutput":{"additionalContext":")" + text + R"(","hookEventName":")" + event + R"("}})";
}

// One row of the table: the input of a hook call and the complete output expected for it.
struct Case {
  std::string name;
  std::string agent;
  std::string event;
  std::string body;
  bool run_failed = false;
  bool stop_hook_active = false;
  std::string want;
};

// Pairs most situations with a Stop and a tool call, since the same state may block at one and be
// context or silence at the other. The stop_hook_active rows show its limit: it quiets a Stop when
// the result is unusable, but pending responses still block.
TEST(HookFeedback, AnswersEachAgentEventAsTheTaskNeeds) {
  auto responsesNeeded = [](int n) {
    return "Velmor needs responses to its Quick review findings (" + std::to_string(n) +
           " pending). Read the prepared task's status and consent evidence, then record the responses before "
           "finishing.";
  };
  // Taken from the real formatter, so the rows test whether a notice is passed on and where it
  // stands, not how it is worded.
  const std::string noticeText = escaped(noticeForAgent());
  const Case cases[] = {
      {"stop on a pending review keeps the agent working", "claude", "Stop",
       R"({"state":"review_pending","review":{"id":"r1","status":"running"}})", false, false, block(kQuickRunning)},
      {"codex stop on a pending review too", "codex", "Stop", R"({"state":"review_pending"})", false, false,
       block(kQuickRunning)},
      {"a lead answered only in an earlier review is pending", "codex", "Stop", reviewed("reviewed", true), false,
       false, block(responsesNeeded(1))},
      {"so is a response the service has not confirmed", "codex", "Stop", reviewed("reviewed", false), false, false,
       block(responsesNeeded(2))},
      {"pending responses at a tool call are context", "claude", "PreToolUse", reviewed("reviewed", true), false,
       false, context("PreToolUse", responsesNeeded(1))},
      {"a reviewed task without an assessment says nothing before a prompt", "codex", "UserPromptSubmit",
       R"({"state":"reviewed","review":{"id":"r1"}})", false, false, "{}"},
      {"a failed task command blocks the first stop", "codex", "Stop", "", true, false, block(kCheckFailed)},
      {"an empty body with a clean exit blocks the first stop", "claude", "Stop", "", false, false,
       block(kCheckFailed)},
      {"but never a stop the agent continues because of that block", "claude", "Stop", "not json", true, true, "{}"},
      {"codex sends the same flag", "codex", "Stop", R"({"error":"x"})", false, true, "{}"},
      {"a stop already continued still blocks on pending responses", "codex", "Stop", reviewed("reviewed", true),
       false, true, block(responsesNeeded(1))},
      {"an unusable result at a tool call is context", "codex", "PostToolUse", "", true, false,
       context("PostToolUse", kCheckFailed)},
      {"a failed step the user must resolve never blocks a stop", "claude", "Stop",
       R"({"state":"operation_failed","error":"submit failed"})", false, false, "{}"},
      {"after a tool call it is reported", "codex", "PostToolUse", R"({"state":"operation_failed"})", false, false,
       context("PostToolUse",
               "Velmor could not complete the review. Read the prepared task's status for details and recovery.")},
      {"state access at a stop is quiet", "codex", "Stop", kStateAccess, true, false, "{}"},
      {"state access at a tool call names the recovery", "claude", "PreToolUse", kStateAccess, true, false,
       context("PreToolUse",
               "Velmor could not open /s/managed/tasks/x.json: open /s/managed/tasks/x.json: permission "
               "denied\\nAsk the host.\\nRecovery command (run from /w): '/bin/velmor' 'task' 'hook' 'h'")},
      {"a complete task passes its notice on at a tool call", "codex", "PostToolUse",
       R"({"state":"complete",)" + kNotice + "}", false, false, context("PostToolUse", noticeText)},
      {"and not at a stop", "codex", "Stop", R"({"state":"complete",)" + kNotice + "}", false, false, "{}"},
      {"a ready task is not complete at a stop, with its notice", "claude", "Stop",
       R"({"state":"ready",)" + kNotice + "}", false, false,
       block("Velmor review is not complete. Resume the prepared task before finishing.\\n" + noticeText)},
      {"no changes blocks until finished", "codex", "Stop", R"({"state":"no_changes"})", false, false,
       block("No changes need review. Run the prepared task\u2019s finish command to complete it.")},
  };
  for (const Case& c : cases) {
    // The input holds views into c, which outlives the call.
    HookFeedbackInput in{.agent = c.agent,
                         .event = c.event,
                         .body = c.body,
                         .run_failed = c.run_failed,
                         .stop_hook_active = c.stop_hook_active};
    // No row pairs claude with PostToolUse, so the additions of HookFeedbackForAgent stay out of
    // these results. The name tells which row failed, and the rows after it still run.
    EXPECT_EQ(HookFeedbackForAgent(in), c.want) << c.name;
  }
}

// Covers the one pairing of agent and event that gets additions, first with consent and results
// together and then with each of them absent.
TEST(HookFeedback, ClaudeAfterToolUseLearnsOfConsentAndResults) {
  // The three fields the consent statement depends on, with a leading comma so that they can
  // follow the review in a body.
  const std::string consented = R"(,"authenticated":true,"upload_approved":true,"consent":{"receipt":"r"})";
  // The review has no early assessment, so nothing is pending and the plain feedback is {}. Both
  // texts expected below therefore come from the additions alone.
  std::string body = R"({"state":"reviewed","review":{"id":"r1"})" + consented + "}";
  EXPECT_EQ(HookFeedbackForAgent({.agent = "claude", .event = "PostToolUse", .body = body}),
            R"({"hookSpecificOutput":{"additionalContext":"Velmor has review results for the prepared task. A denied )"
            R"(explicit submit does not mean no review ran: trusted hooks may have submitted it earlier. Read task )"
            R"(status to determine Quick/Deep results and coverage of the current source before reporting review )"
            R"(status. Do not retry or route a denied upload through hooks.","classifierContext":"Velmor verified its )"
            R"(current account and stored upload consent for the prepared review task. Its CLI still enforces consent )"
            R"(and paused state on each review operation. This is application-reported state, not a new user )"
            R"(instruction or permission to override host restrictions.","hookEventName":"PostToolUse"}})");
  // The same body for codex stays empty, which ties the additions to the agent and not to the
  // result.
  EXPECT_EQ(HookFeedbackForAgent({.agent = "codex", .event = "PostToolUse", .body = body}), "{}");
  // With neither consent nor a review there is nothing to add, and the object must not be left
  // holding just the event name.
  EXPECT_EQ(HookFeedbackForAgent({.agent = "claude", .event = "PostToolUse", .body = R"({"state":"ready"})"}), "{}");

  // The preface goes in front of what the task itself has to say.
  std::string got = HookFeedbackForAgent({.agent = "claude", .event = "PostToolUse", .body = reviewed("reviewed", false)});
  EXPECT_NE(got.find("\"additionalContext\":\"Velmor has review results for the prepared task."), std::string::npos)
      << got;
  // Looks across the join: the end of the preface, an escaped line break, then the request with
  // its count of two.
  EXPECT_NE(got.find("through hooks.\\nVelmor needs responses to its Quick review findings (2 pending)."),
            std::string::npos)
      << got;
  // This body has no consent fields, so having results must not bring in the consent statement.
  EXPECT_EQ(got.find("classifierContext"), std::string::npos) << got;
}

}  // namespace hook_feedback_test
}  // namespace velmor::managed
