// What the hook tells the agent about a finished review: the summary a
// Stop is blocked with, the handoff of numbered leads with its guidance,
// and the acknowledgement of recorded answers. Each paragraph is written
// once here; the handoff and the answer instructions share the closing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "watch/turn.h"

namespace velmor::hooks {

// Ends the lead handoff, the answer instructions and the acknowledgement.
inline constexpr std::string_view kClosingGuidance =
    "At the end, briefly acknowledge the review and its outcome in plain language, without leading with "
    "suggestion or dismissal counts. Only after investigating and recording every area, and only when no pending, "
    "deferred, unassessed or unresolved concerns remain, and if none required changes, say 'Velmor reviewed the "
    "changes. I checked the areas it flagged; no further changes were needed.' If some required fixes, describe "
    "the confirmed fixes, and say the remaining investigated areas needed no changes only when all were assessed "
    "and none remain deferred or unresolved. Keep individual dismissals and their evidence in the linked review "
    "unless asked. Do not call deferred, unassessed or unresolved concerns verified or resolved, and disclose "
    "material remaining concerns. Only claim the current changes were reviewed when the hook confirms that "
    "revision.";

// Given before the leads of a review of a snapshot the checkout has left.
inline constexpr std::string_view kOutdatedCaveat =
    "The checkout changed after that snapshot. This does not confirm review of the current code. Verify each lead "
    "against the current code before acting. ";

// Added to the review context when the quick assessment failed but the
// full review completed.
inline constexpr std::string_view kProgressAddendum =
    " Do not describe this as an overall review failure or assume there were no findings.";

inline constexpr std::string_view kLatestEdit = "latest edit";
inline constexpr std::string_view kEarlierSnapshot = "earlier snapshot from this turn";

// "[Velmor review](url)".
std::string reviewLink(std::string_view url);

// The one-line Stop reason for a review of subject; outdated adds the
// sentence that the current changes are not covered.
std::string reviewSummary(std::string_view subject, std::size_t leads, std::string_view url, bool outdated);

// The handoff of a review that raised nothing.
std::string handoffWithoutLeads(std::string_view subject, std::string_view url, bool outdated);

// The opening of a handoff with leads: the caveat when outdated, the
// investigation paragraph and the closing guidance.
std::string handoffOpening(std::size_t leads, std::string_view url, bool outdated);

// "\n<number>. <concern>\n<path>:<line>\nCheck: <check>\n".
std::string leadLine(int64_t number, const watch::Lead& lead);

// What the agent is told after its answers were recorded.
std::string responsesAcknowledgement(int recorded);

}  // namespace velmor::hooks
