/*
 * Fixes the byte form of the manifests, the media type predicates and the fallback tags. The
 * expected JSON is spelled out member by member, because a change in order, escaping or omission
 * would alter the digests of packages. The hashed tags are rebuilt here from their input, which
 * pins the label, the separators and their order.
 */
#include "oci/manifest.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "oci/digest.h"
#include "oci/oci_build_values.h"

namespace velmor::oci {
namespace {

const std::string kLayerDigest = "sha256:" + std::string(64, 'c');

TEST(NewManifest, ExactBytes) {
  Descriptor layer{.MediaType = std::string(kZiruvovodLayerMediaType), .Digest = kLayerDigest, .Size = 42};
  // The keys are given out of order, and byte order puts the upper-case "B" before "a". The value
  // of "b" holds the characters that must be escaped, with U+2028 as a real character.
  Annotations ann = {{"b", "x<y>&z\u2028"}, {"a", "1"}, {"B", ""}};
  auto m = NewManifest("{}", ann, layer);
  ASSERT_TRUE(m.has_value());
  const std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.ferrowick.ziruvovod.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.ferrowick.ziruvovod.config.v1+json",)"
      R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},)"
      R"("layers":[{"mediaType":"application/vnd.ferrowick.ziruvovod.layer.v1.tar+gzip","digest":")" +
      kLayerDigest +
      R"(","size":42}],"annotations":{"B":"","a":"1","b":"x\u003cy\u003e\u0026z\u2028"}})";
  EXPECT_EQ(m->Bytes, want);
  EXPECT_EQ(m->Digest, Digest(want));
  EXPECT_EQ(m->Manifest.Layers.at(0), layer);

  // Decoding gives the value back, ignoring members it does not know.
  auto back = DecodeManifest(R"({"extra":[1],)" + want.substr(1));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The defaulted equality takes in the nested descriptors and the annotations, so a member lost
  // on the way would show.
  EXPECT_EQ(*back, m->Manifest);
}

TEST(NewManifest, LeavesOutEmptyMembers) {
  auto m = NewManifest("", {}, Descriptor{.MediaType = "m", .Digest = "d"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Bytes.find("annotations"), std::string::npos);
  // The closing brace straight after the digest shows that size, artifactType and annotations are
  // all absent.
  EXPECT_NE(m->Bytes.find(R"("layers":[{"mediaType":"m","digest":"d"}])"), std::string::npos) << m->Bytes;
  EXPECT_EQ(NewManifest("", {}, Descriptor{}).value().Bytes.find("size\":0"), std::string::npos);
}

TEST(NewAttachedArtifact, ExactBytes) {
  const std::string subject = "sha256:" + std::string(64, 'a');
  // The empty title must still appear as an annotation, while the subject goes without a size.
  auto a = NewAttachedArtifact(subject, kOfficialSignatureMediaType, "", "sig");
  ASSERT_TRUE(a.has_value());
  const std::string want =
      R"({"mediaType":"application/vnd.oci.artifact.manifest.v1+json",)"
      R"("artifactType":"application/vnd.ferrowick.official-signature.v1+json",)"
      R"("subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      subject +
      R"("},"blobs":[{"mediaType":"application/vnd.ferrowick.official-signature.v1+json","digest":")" +
      Digest("sig") + R"(","size":3}],"annotations":{"org.opencontainers.image.title":""}})";
  EXPECT_EQ(a->Bytes, want);
  EXPECT_EQ(a->Digest, Digest(want));
}

TEST(MediaTypes, Predicates) {
  EXPECT_TRUE(IsImageManifestMediaType(kImageManifestMediaType));
  EXPECT_TRUE(IsImageManifestMediaType(kDockerManifestMediaType));
  EXPECT_FALSE(IsImageManifestMediaType(kArtifactManifestMediaType));
  // One capital letter is enough to fail, as the match is case-sensitive.
  EXPECT_FALSE(IsImageManifestMediaType("Application/vnd.oci.image.manifest.v1+json"));
  int allowed = 0;
  for (auto t : {kImageManifestMediaType, kDockerManifestMediaType, kArtifactManifestMediaType, kZiruvovodArtifactType,
                 kZiruvovodConfigMediaType, kZiruvovodLayerMediaType, kZiruvovodManifestMediaType,
                 kOfficialSignatureMediaType, kNamespaceSignatureMediaType, kNamespaceTrustMediaType, kReadmeMediaType,
                 kChecksMediaType}) {
    // The bool adds 0 or 1, so the sum counts the accepted types among the twelve constants; a
    // type let in or dropped by mistake changes it.
    allowed += AllowedAttachmentBlobMediaType(t);
  }
  EXPECT_EQ(allowed, 6);
}

TEST(AttachedArtifactTag, PlainAndHashedForms) {
  const std::string d256 = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(AttachedArtifactTag(d256, "official-signature").value(),
            "sha256-" + std::string(64, 'a') + ".official-signature");
  // The longest kind that keeps the plain form with sha256: 7 + 64 + 1 + 56 = 128.
  EXPECT_EQ(AttachedArtifactTag(d256, std::string(56, 'k')).value().size(), 128u);

  const std::string d512 = "sha512:" + std::string(128, 'b');
  // The explicit length keeps the final NUL, which a plain conversion from a C string would drop.
  const std::string label(build::kFallbackTagLabel, 31);
  ASSERT_EQ(label.size(), 31u);
  ASSERT_EQ(label.back(), '\0');
  auto trust = AttachedArtifactTag(d512, "namespace-trust");
  ASSERT_TRUE(trust.has_value());
  // "sha512-sha256-" is 14 bytes, the hash 64, the dot 1 and the kind 15, which makes 94.
  EXPECT_EQ(trust->size(), 94u);
  EXPECT_EQ(*trust, "sha512-sha256-" + base::Sha256Hex(label + "namespace-trust" + std::string(1, '\0') + d512) +
                        ".namespace-trust");
  // The manifest kind does not enter the hash: the digest follows the label directly.
  EXPECT_EQ(ZiruvovodManifestArtifactTag(d512).value(),
            "sha512-sha256-" + base::Sha256Hex(label + d512) + ".ziruvovod-manifest");

  // Both arguments are bad here, and the digest is the one reported.
  EXPECT_EQ(AttachedArtifactTag("bad", "").error().message(),
            "invalid image digest \"bad\": invalid or unsupported digest \"bad\"");
  EXPECT_EQ(AttachedArtifactTag(d256, "").error().message(), "artifact kind is required");
}

TEST(ReferrersResponse, ReadsManifestsOnly) {
  auto r = DecodeReferrersResponse(
      R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":"d","size":5,"artifactType":"t","annotations":{"k":"v"}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Manifests.size(), 1u);
  EXPECT_EQ(r->Manifests[0], (Descriptor{"m", "d", 5, "t", {{"k", "v"}}}));
}

}  // namespace
}  // namespace velmor::oci
