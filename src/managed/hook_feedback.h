// What an agent's hook reads back from a managed task: nothing, a context
// message, or at the end of its turn a block that keeps it working until
// the task no longer needs it. Pure: reads no file.
#pragma once

#include <string>
#include <string_view>

namespace velmor::managed {

struct HookFeedbackInput {
  // "codex" or "claude".
  std::string_view agent;
  // The event's hook_event_name.
  std::string_view event;
  // What the task command printed, or the JSON of a completed task's
  // result.
  std::string_view body;
  // The task command exited non-zero or could not start.
  bool run_failed = false;
  // The event's stop_hook_active: the agent is already continuing because
  // of an earlier block at this Stop.
  bool stop_hook_active = false;
};

// The hook output as one JSON object with its keys sorted, no newline:
// "{}", {"hookSpecificOutput":{...}} or {"decision":"block",...}.
std::string HookFeedbackForAgent(const HookFeedbackInput& in);

// The same without the agent's own additions.
std::string HookFeedback(const HookFeedbackInput& in);

}  // namespace velmor::managed
