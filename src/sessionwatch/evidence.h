// The quick evidence of a per-turn review: a small snapshot pair of at most
// 256 KiB of content, holding the files the agent's hypotheses name and
// what the turn changed, uploaded right before the review starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/service.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/config.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

inline constexpr int64_t kEvidenceBudget = 262144;

// The evidence manifest of m: hypothesis paths first, then added and
// modified files, then deleted ones, each path whole (both sides) or not
// at all, binary files never. Stored contents are read only for the paths
// that fit the budget.
base::Result<sourcesnapshot::Manifest> quickEvidence(const base::Context& ctx,
                                                     const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                                     const sourcesnapshot::Manifest& m);

struct EvidenceIDs {
  std::string RepositoryID;
  std::string BaseSnapshotID;
  std::string SnapshotID;
};

// Uploads the evidence of the full manifest m as two trees.
base::Result<EvidenceIDs> uploadEvidence(const base::Context& ctx, ferrowick::Service& svc,
                                         const std::string& repository,
                                         const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                         const Config& cfg, const sourcesnapshot::Manifest& m);

}  // namespace velmor::sessionwatch
