/*
 * Checks the merging of hook outputs with a table of input lists and the exact text expected for
 * each. Inputs are written as JSON text and parsed by J, merged, then encoded the way a hook
 * answer is, so the encoder's escaping and final newline are covered along with the merge.
 */
#include "cmd/watch/hook_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/hook_input.h"

namespace velmor::cmd {
namespace {

// Text that does not parse records a test failure and yields nullopt, which the merge would skip
// like an absent output; the recorded failure keeps a typo in a case from passing unnoticed.
std::optional<base::JSON> J(std::string_view text) {
  auto v = base::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::optional(std::move(*v)) : std::nullopt;
}

TEST(HookMergeTest, MergesInListOrder) {
  struct Case {
    std::string name;
    std::vector<std::optional<base::JSON>> outputs;
    std::string want;
  };
  // The comparison is on text, so key order matters: the expected objects list their keys
  // alphabetically, such as stopReason before systemMessage even though the message was merged
  // first.
  const std::vector<Case> cases = {
      {"nothing", {}, "{}"},
      {"absent and not objects", {std::nullopt, J("[1]"), J("\"x\"")}, "{}"},
      {"two blocks with reasons",
       {J(R"({"decision":"block","reason":"A"})"), J(R"({"decision":"block","reason":"B"})")},
       R"({"decision":"block","reason":"A\n\nB"})"},
      {"block wins, other decisions dropped",
       {J(R"({"decision":"approve"})"), J(R"({"decision":"block"})"), J(R"({"decision":"allow"})")},
       R"({"decision":"block"})"},
      {"continue false wins", {J(R"({"continue":true})"), J(R"({"continue":false})"), J(R"({"continue":true})")},
       R"({"continue":false})"},
      {"continue true alone is dropped", {J(R"({"continue":true})")}, "{}"},
      {"messages joined, empty ones skipped",
       {J(R"({"systemMessage":"one"})"), J(R"({"systemMessage":""})"), J(R"({"systemMessage":"two","stopReason":"s"})")},
       R"({"stopReason":"s","systemMessage":"one\n\ntwo"})"},
      {"additional contexts joined, event name kept",
       {J(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"x"}})"),
        J(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"y"}})")},
       R"({"hookSpecificOutput":{"additionalContext":"x\n\ny","hookEventName":"PreToolUse"}})"},
      {"later members replace earlier ones",
       {J(R"({"hookSpecificOutput":{"permissionDecision":"allow"}})"),
        J(R"({"hookSpecificOutput":{"permissionDecision":"deny"}})")},
       R"({"hookSpecificOutput":{"permissionDecision":"deny"}})"},
      {"a context that is not text is appended as JSON",
       {J(R"({"hookSpecificOutput":{"additionalContext":"x"}})"), J(R"({"hookSpecificOutput":{"additionalContext":{"a":1}}})")},
       R"({"hookSpecificOutput":{"additionalContext":"x\n\n{\"a\":1}"}})"},
      {"specific output that is no object is ignored", {J(R"({"hookSpecificOutput":"x","other":1})")}, "{}"},
      {"markup escaped in the answer", {J(R"({"systemMessage":"<b>&"})")}, R"({"systemMessage":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder ends its answer with a newline, which the cases leave out of their expected text
    // and which is added here.
    EXPECT_EQ(hooks::encodeDecision(mergeHookOutputs(c.outputs)), c.want + "\n");
  }
}

}  // namespace
}  // namespace velmor::cmd
