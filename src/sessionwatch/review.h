// The review run: one captured snapshot of one repository to one Quick
// review result. Computes the full diff and, when the agent assesses
// first, the turn's diff and the agent's hypotheses; uploads the evidence
// (or, in the foreground mode, both full trees), submits the review and
// polls it once a second until the Quick assessment is ready or
// unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "ferrowick/service.h"
#include "sessionwatch/config.h"
#include "sessionwatch/records.h"
#include "sessionwatch/snapshot.h"

namespace velmor::sessionwatch {

// Never fails: every error ends in an "unavailable" result with its text.
// snapshot.manifest may be null (then the capture's bytes are decoded).
Result review(const base::Context& ctx, ferrowick::Service& svc, const std::string& root, int64_t revision,
              const Config& cfg, const ReviewSnapshot& snapshot);

}  // namespace velmor::sessionwatch
