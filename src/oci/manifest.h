// The OCI documents of a package: content descriptors, the image manifest
// of a package, the artifact manifest of an attached file, the referrers
// listing, the media types the system makes or accepts, and the fallback
// tags of attachments. Pure functions over bytes; the byte form written
// here is a package's identity, so it never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::oci {

inline constexpr std::string_view kImageManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifestMediaType = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kArtifactManifestMediaType = "application/vnd.oci.artifact.manifest.v1+json";
inline constexpr std::string_view kZiruvovodArtifactType = "application/vnd.ferrowick.ziruvovod.manifest.v1+json";
inline constexpr std::string_view kZiruvovodConfigMediaType = "application/vnd.ferrowick.ziruvovod.config.v1+json";
inline constexpr std::string_view kZiruvovodLayerMediaType = "application/vnd.ferrowick.ziruvovod.layer.v1.tar+gzip";
inline constexpr std::string_view kZiruvovodManifestMediaType = "application/vnd.ferrowick.manifest.v1+yaml";
inline constexpr std::string_view kOfficialSignatureMediaType = "application/vnd.ferrowick.official-signature.v1+json";
inline constexpr std::string_view kNamespaceSignatureMediaType =
    "application/vnd.ferrowick.namespace-signature.v1+json";
inline constexpr std::string_view kNamespaceTrustMediaType = "application/vnd.ferrowick.namespace-trust.v1+json";
inline constexpr std::string_view kReadmeMediaType = "application/vnd.ferrowick.readme.v1+markdown";
inline constexpr std::string_view kChecksMediaType = "application/vnd.ferrowick.checks.v1+markdown";

inline constexpr std::string_view kTitleAnnotation = "org.opencontainers.image.title";

// Kinds of attachment (the word in their fallback tags) and the titles of
// the ones that are pushed.
inline constexpr std::string_view kZiruvovodManifestKind = "ziruvovod-manifest";
inline constexpr std::string_view kOfficialSignatureKind = "official-signature";
inline constexpr std::string_view kNamespaceSignatureKind = "namespace-signature";
inline constexpr std::string_view kNamespaceTrustKind = "namespace-trust";
inline constexpr std::string_view kZiruvovodManifestTitle = "ziruvovod.yaml";
inline constexpr std::string_view kOfficialSignatureTitle = "official-signature.json";

using Annotations = std::map<std::string, std::string>;

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::string ArtifactType;
  oci::Annotations Annotations;

  bool operator==(const Descriptor&) const = default;
};

struct Manifest {
  int SchemaVersion = 0;
  std::string MediaType;
  std::string ArtifactType;
  Descriptor Config;
  std::vector<Descriptor> Layers;
  oci::Annotations Annotations;

  bool operator==(const Manifest&) const = default;
};

struct ArtifactManifest {
  std::string MediaType;
  std::string ArtifactType;
  Descriptor Subject;
  std::vector<Descriptor> Blobs;
  oci::Annotations Annotations;

  bool operator==(const ArtifactManifest&) const = default;
};

struct ReferrersResponse {
  std::vector<Descriptor> Manifests;
};

// Exactly the two image manifest media types.
bool IsImageManifestMediaType(std::string_view mediaType);
// Exactly the six media types an attachment blob may have.
bool AllowedAttachmentBlobMediaType(std::string_view mediaType);

// The byte form: compact JSON, members in declaration order, empty
// optional members left out, annotation keys in byte order, HTML
// characters and U+2028/U+2029 escaped.
std::string EncodeDescriptor(const Descriptor& d);
std::string EncodeManifest(const Manifest& m);
std::string EncodeArtifactManifest(const ArtifactManifest& m);

// Lenient reads of registry answers and stored documents: members that the
// record does not define are ignored.
base::Result<Manifest> DecodeManifest(std::string_view json);
base::Result<ArtifactManifest> DecodeArtifactManifest(std::string_view json);
base::Result<ReferrersResponse> DecodeReferrersResponse(std::string_view json);

struct EncodedManifest {
  std::string Bytes;
  std::string Digest;
  oci::Manifest Manifest;
};
struct EncodedArtifactManifest {
  std::string Bytes;
  std::string Digest;
  ArtifactManifest Manifest;
};

// The image manifest of a package: its config blob, its one layer and the
// package annotations.
base::Result<EncodedManifest> NewManifest(std::string_view config, const Annotations& annotations,
                                          const Descriptor& layer);

// The artifact manifest that attaches data of artifactType, titled, to
// the image manifest subjectDigest. Arguments are not checked.
base::Result<EncodedArtifactManifest> NewAttachedArtifact(std::string_view subjectDigest, std::string_view artifactType,
                                                          std::string_view title, std::string_view data);

// The tag under which an attachment of kind is also stored for registries
// without a referrers listing: "<alg>-<hex>.<kind>", or hashed when that
// would pass 128 bytes.
base::Result<std::string> AttachedArtifactTag(std::string_view imageDigest, std::string_view kind);
base::Result<std::string> ZiruvovodManifestArtifactTag(std::string_view imageDigest);

}  // namespace velmor::oci
