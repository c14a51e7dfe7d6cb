/*
 * Pairs the descriptors of a packed artifact's manifest with the bytes behind them, and closes the
 * source the layer is read from.
 */
#include "pack/artifact.h"

namespace velmor::pack {

base::Result<std::vector<oci::SourceBlob>> Artifact::Sources() const {
  // Layers[0] below is in range only because any count but one is refused here.
  if (OCIManifest.Layers.size() != 1) return base::Fail("packed artifact must have one layer");
  if (!LayerSource) return base::Fail("packed artifact layer source is closed or unavailable");
  std::vector<oci::SourceBlob> out;
  VELMOR_ASSIGN(oci::SourceBlob config, oci::NewSourceBlob(OCIManifest.Config, blobsource::Bytes(Config)));
  out.push_back(std::move(config));
  VELMOR_ASSIGN(oci::SourceBlob layer, oci::NewSourceBlob(OCIManifest.Layers[0], LayerSource));
  out.push_back(std::move(layer));
  return out;
}

}  // namespace velmor::pack

namespace velmor::pack {

base::Status Artifact::Close() {
  if (!LayerSource) return base::Ok();
  return LayerSource->Close();
}

}  // namespace velmor::pack
