// The trace hook calls leave behind: one record per session and event
// kind for the latest call, and a session's history of its last 128
// calls. The review loop prints new records in its debug log; the agents'
// activation checks read them. Every operation here swallows its errors:
// a lost record never changes what a hook answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "watch/records.h"

namespace velmor::watch {

struct hookDiagnostic {
  base::Time At;
  std::string Event;
  std::string Tool;
  std::string ToolID;
  std::optional<AttributionConflict> Conflict;  // omitted when absent
  std::string Repository;
  bool HasToolID = false;
  std::string Status = "received";
  watch::Owner Owner;
  bool operator==(const hookDiagnostic&) const = default;
};

inline constexpr std::size_t kHookHistoryEntries = 128;
// How long a shown record and an untouched history stay.
inline constexpr std::chrono::hours kHookDiagnosticShownAge{1};
inline constexpr std::chrono::hours kHookHistoryAge{7 * 24};

// hook-diagnostics/<Digest(session + event)>.json
std::string hookDiagnosticPath(std::string_view dir, std::string_view session, std::string_view event);
// hook-history/<Digest(session)>.json
std::string hookHistoryPath(std::string_view dir, std::string_view session);

// Writes the record of the call and appends it to the session's history
// (under the "hook-history" try-lock: a busy lock loses the entry).
void recordHookDiagnostic(const std::string& dir, std::string_view session, const hookDiagnostic& d);

// Removes histories last modified before cutoff.
void pruneHookHistory(const std::string& dir, const base::Time& cutoff);

// The records of hook-diagnostics in name order, each with its path; files
// that do not read as a record are left out.
struct storedHookDiagnostic {
  std::string path;
  hookDiagnostic record;
};
std::vector<storedHookDiagnostic> hookDiagnostics(const std::string& dir);

}  // namespace velmor::watch
