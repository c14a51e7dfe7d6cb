// A packed ziruvovod package in memory: what packing produces and what the
// repository imports.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "blobsource/blobsource.h"
#include "manifest/manifest.h"
#include "oci/blob_source.h"
#include "oci/manifest.h"
#include "pack/config.h"

namespace velmor::pack {

struct Artifact {
  std::string Name;          // the short name; packing imports under Name ":" Version
  std::string ManifestName;  // the ziruvovod.yaml name, the config's full_name
  std::string Version;
  std::string Runtime;  // "typescript" or "custom"
  std::string RuntimeName;
  std::string RuntimeVersion;
  std::vector<std::string> Entrypoint;  // runtime.command
  manifest::Permissions Permissions;
  std::string Config;             // the artifact config blob
  std::string ZiruvovodManifest;  // the packed ziruvovod.yaml
  std::string Manifest;           // the encoded OCI image manifest
  std::string ManifestDigest;
  std::string ZiruvovodManifestDigest;
  std::string ConfigDigest;
  std::string LayerDigest;
  int64_t Size = 0;  // layer, config and image manifest together
  std::vector<File> Files;
  oci::Manifest OCIManifest;                // the same, decoded
  blobsource::SourceCloserPtr LayerSource;  // absent once closed

  // The config blob, then the layer blob, each with its descriptor. The
  // layer is neither read nor closed.
  base::Result<std::vector<oci::SourceBlob>> Sources() const;

  // Releases the layer file; refused while a reader of it is open, which
  // a later Close then completes.
  base::Status Close();
};

}  // namespace velmor::pack
