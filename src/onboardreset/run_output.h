// What `onboard reset` prints: the discovery list, the result lines and
// the JSON form of the plan.
#pragma once

#include <string>

#include "onboardreset/plan.h"

namespace velmor::onboardreset {

// The heading and one line per entry: "  <kind>: <path> — <detail>".
std::string DiscoveryText(const Plan& plan);

// One line per entry with an action or an error, "<status>: <path> —
// <detail> <error>", then the closing sentence of a dry run or of a
// complete reset (none for an incomplete one).
std::string ResultText(const Plan& plan);

// The plan as one compact JSON object and a line break, "<", ">" and "&"
// escaped.
std::string PlanJSON(const Plan& plan);

}  // namespace velmor::onboardreset
