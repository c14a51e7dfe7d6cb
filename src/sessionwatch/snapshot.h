// A review job's capture, decoded once: the review, the edit scope and the
// background preparation read the same immutable manifest and contents
// instead of each decoding (and holding) its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

struct ReviewSnapshot {
  // The capture without its encoded bytes (the manifest replaces them).
  std::shared_ptr<const sourcesnapshot::Capture> capture;
  std::shared_ptr<const sourcesnapshot::Manifest> manifest;
};

// The capture's manifest (as captured, else decoded from its bytes).
base::Result<ReviewSnapshot> decodeSnapshot(sourcesnapshot::Capture capture);

// The size of a content of the manifest, held or stored; 0 when unknown.
int64_t contentSize(const sourcesnapshot::Manifest& m, const std::string& hash);

// The snapshot id the service derives for one side of the manifest.
std::string sideSnapshotID(std::string_view repository, const std::vector<sourcesnapshot::Entry>& side,
                           const sourcesnapshot::Manifest& m);

}  // namespace velmor::sessionwatch
