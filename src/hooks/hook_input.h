// One hook event as a coding agent sends it on standard input, and the
// decision object the hook answers with on standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmor::hooks {

// The most event bytes a hook reads.
inline constexpr std::size_t kMaxHookInput = 1024 * 1024;

struct HookInput {
  std::string Tool;          // tool_name
  std::string Input;         // tool_input, the raw JSON bytes
  std::string ToolResponse;  // tool_response, the raw JSON bytes
  std::string Session;       // session_id
  std::string Turn;          // turn_id
  std::string PromptID;      // prompt_id
  std::string CWD;           // cwd
  std::string Event;         // hook_event_name
  std::string ToolID;        // tool_use_id
  std::string Reason;        // reason
  bool StopActive = false;   // stop_hook_active
  std::string Message;       // last_assistant_message
  std::string Prompt;        // prompt
  bool operator==(const HookInput&) const = default;
};

// Decodes the first JSON value of data (anything after it is not looked
// at). Keys match exactly, else without regard to case; unknown keys are
// skipped; a null member leaves its field empty. Data at the limit that
// holds no whole value is an error, as is a first value that is not an
// object or holds a member of the wrong type.
base::Result<HookInput> decodeHookInput(std::string_view data);

// The event written again with the keys above (raw members as they came).
std::string encodeHookInput(const HookInput& in);

// The agent of a hook: the first name given when it is exactly "codex" or
// "claude", else "other".
std::string agentName(const std::vector<std::string>& agents);

// The decision object as the agents read it: one line, members sorted by
// key at every level, "<", ">" and "&" escaped, then a newline.
std::string encodeDecision(const base::JSON& decision);

// {"hookSpecificOutput":{"additionalContext":text,"hookEventName":event}}
base::JSON contextDecision(std::string_view event, std::string_view text);

}  // namespace velmor::hooks
