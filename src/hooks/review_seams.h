// Where the review wait and the Stop meet the agent's hypotheses and lead
// answers. Each function is the one call the wait makes into those
// exchanges; until they are built here, none records or asks anything.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "watch/config.h"
#include "watch/records.h"
#include "watch/turn.h"

namespace velmor::hooks {

// Lead answers found in a tool response and recorded for the owner's
// turn; the number recorded.
int recordLeadResponses(const std::string& dir, const watch::Owner& owner, std::string_view toolResponse);

// Hypotheses found in a tool response and recorded; the repository of
// their request, or "".
std::string recordAgentHypotheses(const base::Context& ctx, const std::string& dir, const watch::Owner& owner,
                                  const watch::Config& cfg, std::string_view toolResponse);

// The request text asking the agent for hypotheses about the repository's
// requested review ("" when none is asked).
base::Result<std::string> askForHypotheses(const std::string& dir, const std::string& repository,
                                           const watch::Config& cfg, const watch::State& s);

// The instructions appended to a lead handoff on how to record answers.
base::Result<std::string> leadResponseInstructions(const std::string& dir, const watch::Config& cfg,
                                                   const watch::Turn& t);

// Numbered response lines of the agent's last message recorded for the
// owner's turn.
void collectResponseLines(const std::string& dir, const watch::Owner& owner, std::string_view message,
                          const watch::Turn& t);

}  // namespace velmor::hooks
