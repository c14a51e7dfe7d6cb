/*
 * Accepts a descriptor and a blob source as a pair once size and digest agree and the digest
 * parses.
 */
#include "oci/blob_source.h"

#include "oci/digest.h"

namespace velmor::oci {

base::Result<SourceBlob> NewSourceBlob(const Descriptor& descriptor, blobsource::SourcePtr source) {
  if (!source) return base::Fail("blob source is required");
  if (descriptor.Size != source->Size() || descriptor.Digest != source->Digest()) {
    return base::Fail("blob source conflicts with descriptor");
  }
  // The two digests are equal by now, so one parse covers both.
  VELMOR_TRY(ParseDigest(descriptor.Digest));
  return SourceBlob{descriptor, std::move(source)};
}

}  // namespace velmor::oci
