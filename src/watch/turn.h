// The turn record of an agent session: which turn is current, what the
// user asked in it, which repositories it touched, which review leads were
// handed to the agent and which messages were already given. Hooks and the
// review loop both rewrite it whole, so it carries every field any of them
// writes: a reader that dropped one would erase it at its next write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "watch/records.h"

namespace velmor::watch {

// One finding of a quick assessment as the review feed keeps it.
struct Lead {
  std::string ID;  // 64 lower-case hex digits
  std::string Path;
  int64_t Line = 0;
  std::string Concern;
  std::string Check;
  bool operator==(const Lead&) const = default;
};

// A lead handed to the agent that has no recorded response yet.
struct Pending {
  int64_t Number = 0;
  watch::Lead Lead;
  std::string ReviewID;
  bool operator==(const Pending&) const = default;
};

// A file-changing tool call whose repository could not be identified.
struct UnresolvedOperation {
  std::string ToolID;     // "tool_id"
  std::string Tool;       // "tool"
  std::string Directory;  // "directory"
  bool Completed = false;  // "completed", omitted when false
  bool operator==(const UnresolvedOperation&) const = default;
};

struct Turn {
  std::vector<UnresolvedOperation> UnresolvedOperations;  // omitted when empty
  base::Time PendingPromptUntil;                          // zero: none
  std::string Agent;                                      // omitted when empty
  std::string ResponseToken;                              // omitted when empty
  std::string ReviewContext;                              // omitted when empty
  std::string ReviewContinuation;                         // omitted when empty
  std::vector<std::string> Repositories;                  // omitted when empty
  watch::Owner Owner;
  std::string Prompt;
  int64_t Next = 0;
  std::vector<watch::Pending> Pending;     // empty is written as null
  std::vector<std::string> Delivered;      // empty is written as null
  bool operator==(const Turn&) const = default;
};

}  // namespace velmor::watch
