// Review captures and agent diffs: the capture a review request was made
// from (kept so the loop reviews exactly what the hook recorded), the
// snapshots saved before an agent's tool calls and at a turn's first edit,
// and the unified diff of what the agent changed against them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/manifest.h"
#include "watch/records.h"

namespace velmor::reviewloop {

// "could not capture the agent edit scope": every failure to compute an
// agent diff wraps it.
const base::Error& ErrCaptureEditScope();
// "edit diff generation failed": the diff itself failed.
const base::Error& ErrEditDiffFailed();

// The largest encoded snapshot (the workspace limit), and the largest
// agent diff.
inline constexpr int64_t kMaxSnapshotBytes = int64_t{1536} * 1024 * 1024;
inline constexpr std::size_t kMaxAgentDiffBytes = 128 * 1024;

std::string reviewCapturePath(std::string_view dir, std::string_view repository);
std::string operationSnapshotPath(std::string_view dir, std::string_view repository, std::string_view session,
                                  std::string_view turn, std::string_view toolUseID);
std::string reviewBaselinePath(std::string_view dir, std::string_view repository, std::string_view session,
                               std::string_view turn);

// Reads the review capture at path. The file holds the whole encoded
// snapshot in base64, so it is bounded by the snapshot's own limit, not
// by the 4 MiB of ordinary records.
base::Result<sourcesnapshot::Capture> readReviewCapture(const std::string& path);

// The capture to review (captured with env): the one the hook recorded for the current
// request while the worktree still holds its target tree (only without an
// explicit base), else a fresh capture, whose error is returned unchanged.
base::Result<sourcesnapshot::Capture> captureForReview(const base::Context& ctx, const base::Environment& env,
                                                       const std::string& dir,
                                                       const std::string& repository, const std::string& baseRef);

// Whether a cached capture (whole, decodable, with a base) has the given
// target tree.
bool unchangedTarget(const sourcesnapshot::Capture& cached, std::string_view targetTreeHash);

// Whether a cached capture still describes the worktree's target tree.
bool unchangedCapture(const base::Context& ctx, const base::Environment& env, const std::string& repository, const sourcesnapshot::Capture& cached);

// The digest of the capture to review, or "clean" for a worktree without
// changes.
base::Result<std::string> reviewSnapshotDigest(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                               const std::string& repository);

// Whether the worktree holds the target tree recorded when op started.
bool sameOperationContent(const base::Context& ctx, const base::Environment& env, const std::string& repository, const watch::Operation& op,
                          const sourcesnapshot::Capture& capture);

// Writes one snapshot file (pruning entries over an hour old beside it).
base::Status saveOperationSnapshot(const std::string& path, std::string_view bytes);

// The agent diff of an edit: against the turn's review baseline when the
// state names this turn's, else against the call's operation snapshot.
base::Result<std::string> capturedAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                            const std::string& repository, std::string_view toolUseID,
                                            const watch::State& state, const watch::Owner& owner, std::string_view beforeDigest,
                                            const sourcesnapshot::Capture& current);
// snapshotAgentDiff that removes the snapshot file after a success.
base::Result<std::string> recentAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& path,
                                          std::string_view beforeDigest, const sourcesnapshot::Capture& current);
// The diff of the current capture against a stored snapshot ("clean": its
// own base tree).
base::Result<std::string> snapshotAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& path,
                                            std::string_view snapshotDigest, const sourcesnapshot::Capture& current);

// The files that differ between two snapshots' target trees, as a snapshot
// whose base is the baseline's side and whose target is the current one.
sourcesnapshot::Manifest changedTrees(const sourcesnapshot::Manifest& baseline,
                                      const sourcesnapshot::Manifest& current);

// The capture's manifest: the one it kept, else its Bytes decoded with
// the workspace limits.
base::Result<std::shared_ptr<const sourcesnapshot::Manifest>> decodedSnapshot(const sourcesnapshot::Capture& c);

// The snapshot's base and target sides with their common files left out:
// the same unified diff, without writing every unchanged file to disk.
sourcesnapshot::Manifest changedSides(const sourcesnapshot::Manifest& m);

}  // namespace velmor::reviewloop
