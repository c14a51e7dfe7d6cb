/*
 * Turns a capture into one shared, immutable manifest without its encoded bytes, and derives
 * per-side snapshot ids from the content sizes that manifest can give.
 */
#include "sessionwatch/snapshot.h"

#include "ferrowick/workspace.h"

namespace velmor::sessionwatch {

base::Result<ReviewSnapshot> decodeSnapshot(sourcesnapshot::Capture capture) {
  // Taken out before the capture itself is moved into the result; only a capture that came without
  // a manifest pays for decoding.
  std::shared_ptr<const sourcesnapshot::Manifest> manifest = std::move(capture.Snapshot);
  if (!manifest) {
    VELMOR_ASSIGN(sourcesnapshot::Manifest m, sourcesnapshot::DecodeWorkspace(capture.Bytes));
    manifest = std::make_shared<const sourcesnapshot::Manifest>(std::move(m));
  }
  // The bytes encode what the manifest now holds; keeping both doubles the
  // contents in memory.
  capture.Bytes = std::string();
  capture.Snapshot = nullptr;
  return ReviewSnapshot{std::make_shared<const sourcesnapshot::Capture>(std::move(capture)), std::move(manifest)};
}

// Contents held in memory are looked up before stored ones, and an unknown hash yields 0, not an
// error.
int64_t contentSize(const sourcesnapshot::Manifest& m, const std::string& hash) {
  if (auto it = m.Blobs.find(hash); it != m.Blobs.end()) return static_cast<int64_t>(it->second.size());
  if (m.Stored) {
    if (auto info = m.Stored->Find(hash)) return info->size;
  }
  return 0;
}

std::string sideSnapshotID(std::string_view repository, const std::vector<sourcesnapshot::Entry>& side,
                           const sourcesnapshot::Manifest& m) {
  return ferrowick::WorkspaceSnapshotIDWithSizes(repository, side,
                                                 [&m](const std::string& hash) { return contentSize(m, hash); });
}

}  // namespace velmor::sessionwatch
