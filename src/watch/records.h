// The repository capture state: the record where the coding-agent hooks
// note the tool calls in flight and the review requests they make, and
// which the review loop reads. Its JSON form (records_json.h) is shared
// with other releases: keys and their order are fixed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace velmor::watch {

// Who owns an edit, request or record: an agent session and a turn in it.
struct Owner {
  std::string Session;  // "session"
  std::string Turn;     // "turn"
  bool operator==(const Owner&) const = default;
};

// Why a capture state became ambiguous.
inline constexpr std::string_view kConflictUnfinishedWriteExpired = "unfinished_write_expired";
inline constexpr std::string_view kConflictOverlappingWrites = "overlapping_writes";
inline constexpr std::string_view kConflictUnattributedContentChange = "unattributed_content_change";
inline constexpr std::string_view kConflictChangedOwner = "changed_owner";
inline constexpr std::string_view kConflictInterruptedContentChange = "interrupted_content_change";

struct AttributionConflict {
  std::string Reason;
  std::string ToolID;
  std::string OtherToolID;
  watch::Owner OtherOwner;
  bool operator==(const AttributionConflict&) const = default;
};

// One of the agent's hypotheses about its edit, as the service takes it
// ("path", "line", "hypothesis", "check").
struct HypothesisItem {
  std::string Path;
  int64_t Line = 0;
  std::string Hypothesis;
  std::string Check;
  bool operator==(const HypothesisItem&) const = default;
};

// One tool call in flight.
struct Operation {
  int64_t CaptureAttempts = 0;  // omitted when 0
  std::string BaseRef;
  std::string TargetTreeHash;
  watch::Owner Owner;
  std::string Before;
  base::Time Started;
  bool Attributable = false;
  base::Time CompletedAt;
  bool operator==(const Operation&) const = default;
};

// The word a capture digest takes when the worktree had no changes.
inline constexpr std::string_view kCleanDigest = "clean";

// The capture state of one repository.
struct State {
  std::optional<AttributionConflict> Conflict;  // omitted when absent
  bool InlineWaited = false;
  std::string Agent;  // "agent", omitted when empty
  std::string QuestionRequest;
  base::Time HypothesisDeadline;
  bool HypothesesSubmitted = false;
  // nullopt is written as null, an empty list as [].
  std::optional<std::vector<HypothesisItem>> Hypotheses;
  std::string AgentDiff;
  watch::Owner DiffOwner;
  std::string DiffBase;
  base::Time RequestedAt;
  // Tool-use id → call; nullopt is written as null, an empty map as {}.
  std::optional<std::map<std::string, Operation>> Active;
  watch::Owner Owner;
  std::string Fingerprint;
  bool Ambiguous = false;
  std::string Prompt;
};

}  // namespace velmor::watch
