// OCI image and artifact manifests and referrers answers. A manifest that
// decodes encodes to a form that decodes to the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oci/manifest.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = oci::DecodeManifest(text)) {
    auto again = oci::DecodeManifest(oci::EncodeManifest(*m));
    if (!again || *again != *m) std::abort();
  }
  if (auto m = oci::DecodeArtifactManifest(text)) {
    auto again = oci::DecodeArtifactManifest(oci::EncodeArtifactManifest(*m));
    if (!again || *again != *m) std::abort();
  }
  (void)oci::DecodeReferrersResponse(text);
  (void)oci::IsImageManifestMediaType(text);
  (void)oci::AllowedAttachmentBlobMediaType(text);
  return 0;
}
