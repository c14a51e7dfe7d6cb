// A blob source paired with the descriptor that announces it.
#pragma once

#include "base/error.h"
#include "blobsource/blobsource.h"
#include "oci/manifest.h"

namespace velmor::oci {

struct SourceBlob {
  oci::Descriptor Descriptor;
  blobsource::SourcePtr Source;
};

// "blob source is required"; "blob source conflicts with descriptor" when
// size or digest differ (compared exactly); then the descriptor's digest
// must pass ParseDigest.
base::Result<SourceBlob> NewSourceBlob(const Descriptor& descriptor, blobsource::SourcePtr source);

}  // namespace velmor::oci
