/*
 * Gives each call the neutral answer, zero, an empty string or no effect, so that a caller finds
 * nothing recorded and has no text to pass on.
 */
#include "hooks/review_seams.h"

namespace velmor::hooks {

int recordLeadResponses(const std::string&, const watch::Owner&, std::string_view) { return 0; }

std::string recordAgentHypotheses(const base::Context&, const std::string&, const watch::Owner&, const watch::Config&,
                                  std::string_view) {
  return {};
}

// Succeeds with empty text, which callers can tell from an error.
base::Result<std::string> askForHypotheses(const std::string&, const std::string&, const watch::Config&,
                                           const watch::State&) {
  return std::string();
}

base::Result<std::string> leadResponseInstructions(const std::string&, const watch::Config&, const watch::Turn&) {
  return std::string();
}

void collectResponseLines(const std::string&, const watch::Owner&, std::string_view, const watch::Turn&) {}

}  // namespace velmor::hooks
