/*
 * Checks which descriptor and source pairs are accepted, and which error each refused pair gives.
 */
#include "oci/blob_source.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "oci/digest.h"

namespace velmor::oci {
namespace {

TEST(NewSourceBlob, PairsOnlyMatchingSources) {
  auto src = blobsource::Bytes(std::string("layer"));
  // Size 5 is the length of "layer", so size and digest both match the source made above.
  Descriptor d{.MediaType = std::string(kZiruvovodLayerMediaType), .Digest = Digest("layer"), .Size = 5,
               .ArtifactType = "t", .Annotations = {{"k", "v"}}};
  auto blob = NewSourceBlob(d, src);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->Descriptor, d);
  EXPECT_EQ(blob->Source, src);

  EXPECT_EQ(NewSourceBlob(d, nullptr).error().message(), "blob source is required");
  Descriptor wrongSize = d;
  wrongSize.Size = 6;
  EXPECT_EQ(NewSourceBlob(wrongSize, src).error().message(), "blob source conflicts with descriptor");
  Descriptor upper = d;
  // substr(7) skips "sha256:", so just the hex digits change case; the exact text comparison then
  // refuses the pair.
  upper.Digest = "sha256:" + base::ToUpper(d.Digest.substr(7));
  EXPECT_EQ(NewSourceBlob(upper, src).error().message(), "blob source conflicts with descriptor");

  // A source made with New carries its digest unchanged, so the descriptor
  // check is the one that catches it.
  auto sha512 = blobsource::New(5, "sha512:" + std::string(128, 'a'), [] {
                  return base::Result<blobsource::ReaderPtr>(base::Fail("unused"));
                }).value();
  // The sha512 source also reports size 5, so the digest is the one field to replace before the
  // pair matches.
  Descriptor d512 = d;
  d512.Digest = sha512->Digest();
  EXPECT_TRUE(NewSourceBlob(d512, sha512).has_value());
}

}  // namespace
}  // namespace velmor::oci
