// A packed ziruvovod package in memory: what packing produces and what the
// repository imports.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "blobsource/blobsource.h"
#include "oci/blob_source.h"
#include "oci/manifest.h"

namespace velmor::pack {

struct Artifact {
  std::string Name;          // the short name; packing imports under Name ":" Version
  std::string ManifestName;  // the ziruvovod.yaml name, the config's full_name
  std::string Version;
  std::string Config;             // the artifact config blob
  std::string ZiruvovodManifest;  // the packed ziruvovod.yaml
  std::string Manifest;           // the encoded OCI image manifest
  oci::Manifest OCIManifest;      // the same, decoded
  blobsource::SourceCloserPtr LayerSource;  // absent once closed

  // The config blob, then the layer blob, each with its descriptor. The
  // layer is neither read nor closed.
  base::Result<std::vector<oci::SourceBlob>> Sources() const;
};

}  // namespace velmor::pack
