// The package layer writer: the manifest, the project's files and, when
// asked for, the SDK module closure, streamed as one gzip tar while the
// inventory is taken. Packing sends it to a file, the pre-flight discards
// it; both get the same inventory.
#pragma once

#include <string_view>
#include <vector>

#include "archiveutil/tar_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "manifest/manifest.h"
#include "pack/config.h"
#include "pack/sdk_closure.h"

namespace velmor::pack {

inline constexpr std::string_view kManifestFileName = "ziruvovod.yaml";

// Writes the layer to out and returns the inventory sorted by path. Every
// open goes through root.
base::Result<std::vector<File>> CollectAndBuildLayerTo(const base::Context& ctx, const base::ConfinedRoot& root,
                                                       const archiveutil::ByteSink& out,
                                                       std::string_view manifest_bytes, const manifest::Manifest& m,
                                                       const SDKClosureDecision& needs_closure);

}  // namespace velmor::pack
