/*
 * Builds, writes and reads the JSON documents of a package. The New functions fill a record,
 * encode it and take the digest of those very bytes, so the order in which the encoders add
 * members is part of the digest. Decoding goes the other way, from DecodeDocument through
 * base::Unmarshal to the DecodeJSON overloads. AttachedArtifactTag stands apart and derives a tag
 * from an image digest and a kind.
 */
#include "oci/manifest.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "oci/digest.h"
#include "oci/oci_build_values.h"

namespace velmor::oci {

namespace {

base::JSON AnnotationsJSON(const Annotations& a) {
  // std::map keeps its keys in byte order already.
  base::JSON out = base::JSON::object();
  for (const auto& [k, v] : a) out[k] = v;
  return out;
}

base::JSON DescriptorJSON(const Descriptor& d) {
  base::JSON out = base::JSON::object();
  out["mediaType"] = d.MediaType;
  out["digest"] = d.Digest;
  // Zero stands for an unknown size and is left out, so a descriptor of zero bytes is written
  // without a size too.
  if (d.Size != 0) out["size"] = d.Size;
  if (!d.ArtifactType.empty()) out["artifactType"] = d.ArtifactType;
  if (!d.Annotations.empty()) out["annotations"] = AnnotationsJSON(d.Annotations);
  return out;
}

base::JSON DescriptorsJSON(const std::vector<Descriptor>& ds) {
  // Starting from an array makes an empty list come out as [] and not as null.
  base::JSON out = base::JSON::array();
  for (const auto& d : ds) out.push_back(DescriptorJSON(d));
  return out;
}

}  // namespace

// The DecodeJSON overloads name the members they want one by one, and Finish gives the status of
// them all. Nested descriptors and lists of them come back to this overload.
base::Status DecodeJSON(base::ObjectReader& r, Descriptor& d) {
  r.Field("mediaType", d.MediaType);
  r.Field("digest", d.Digest);
  r.Field("size", d.Size);
  r.Field("artifactType", d.ArtifactType);
  r.Field("annotations", d.Annotations);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Manifest& m) {
  r.Field("schemaVersion", m.SchemaVersion);
  r.Field("mediaType", m.MediaType);
  r.Field("artifactType", m.ArtifactType);
  r.Field("config", m.Config);
  r.Field("layers", m.Layers);
  r.Field("annotations", m.Annotations);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, ArtifactManifest& m) {
  r.Field("mediaType", m.MediaType);
  r.Field("artifactType", m.ArtifactType);
  r.Field("subject", m.Subject);
  r.Field("blobs", m.Blobs);
  r.Field("annotations", m.Annotations);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, ReferrersResponse& m) {
  r.Field("manifests", m.Manifests);
  return r.Finish();
}

// The comparison is exact, so a different letter case or an added parameter such as ";
// charset=utf-8" does not match.
bool IsImageManifestMediaType(std::string_view mediaType) {
  return mediaType == kImageManifestMediaType || mediaType == kDockerManifestMediaType;
}

bool AllowedAttachmentBlobMediaType(std::string_view mediaType) {
  return mediaType == kZiruvovodManifestMediaType || mediaType == kChecksMediaType || mediaType == kReadmeMediaType ||
         mediaType == kNamespaceTrustMediaType || mediaType == kOfficialSignatureMediaType ||
         mediaType == kNamespaceSignatureMediaType;
}

std::string EncodeDescriptor(const Descriptor& d) { return base::Write(DescriptorJSON(d)); }

// Members must be added in this order, since a reordering would change the digest of each manifest
// made from then on. Config and layers are written even when empty; the artifact type and
// annotations are not.
std::string EncodeManifest(const Manifest& m) {
  base::JSON out = base::JSON::object();
  out["schemaVersion"] = m.SchemaVersion;
  out["mediaType"] = m.MediaType;
  if (!m.ArtifactType.empty()) out["artifactType"] = m.ArtifactType;
  out["config"] = DescriptorJSON(m.Config);
  out["layers"] = DescriptorsJSON(m.Layers);
  if (!m.Annotations.empty()) out["annotations"] = AnnotationsJSON(m.Annotations);
  return base::Write(out);
}

std::string EncodeArtifactManifest(const ArtifactManifest& m) {
  base::JSON out = base::JSON::object();
  out["mediaType"] = m.MediaType;
  out["artifactType"] = m.ArtifactType;
  out["subject"] = DescriptorJSON(m.Subject);
  out["blobs"] = DescriptorsJSON(m.Blobs);
  if (!m.Annotations.empty()) out["annotations"] = AnnotationsJSON(m.Annotations);
  return base::Write(out);
}

namespace {
// Shared body of the three decoders below: a fresh record is filled, and a failure returns the
// error in place of a half-filled record.
template <class T>
base::Result<T> DecodeDocument(std::string_view json) {
  T out;
  VELMOR_TRY(base::Unmarshal(json, out));
  return out;
}
}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view json) { return DecodeDocument<Manifest>(json); }
base::Result<ArtifactManifest> DecodeArtifactManifest(std::string_view json) {
  return DecodeDocument<ArtifactManifest>(json);
}
base::Result<ReferrersResponse> DecodeReferrersResponse(std::string_view json) {
  return DecodeDocument<ReferrersResponse>(json);
}

// The steps depend on each other: the config digest and size go into the record, the record is
// encoded, and the digest is taken last over those bytes. A config of "{}" is entered with size 2.
// The layer is copied in as given, so its digest and size are the caller's to get right.
base::Result<EncodedManifest> NewManifest(std::string_view config, const Annotations& annotations,
                                          const Descriptor& layer) {
  EncodedManifest out;
  out.Manifest.SchemaVersion = 2;
  out.Manifest.MediaType = std::string(kImageManifestMediaType);
  out.Manifest.ArtifactType = std::string(kZiruvovodArtifactType);
  out.Manifest.Config.MediaType = std::string(kZiruvovodConfigMediaType);
  out.Manifest.Config.Digest = Digest(config);
  out.Manifest.Config.Size = static_cast<int64_t>(config.size());
  out.Manifest.Layers = {layer};
  out.Manifest.Annotations = annotations;
  out.Bytes = EncodeManifest(out.Manifest);
  out.Digest = Digest(out.Bytes);
  return out;
}

// The artifact type serves both the manifest and its single blob. The subject's size is not known
// here and stays 0, which leaves it out of the JSON. The title annotation is written even when the
// title is empty.
base::Result<EncodedArtifactManifest> NewAttachedArtifact(std::string_view subjectDigest, std::string_view artifactType,
                                                          std::string_view title, std::string_view data) {
  EncodedArtifactManifest out;
  out.Manifest.MediaType = std::string(kArtifactManifestMediaType);
  out.Manifest.ArtifactType = std::string(artifactType);
  out.Manifest.Subject.MediaType = std::string(kImageManifestMediaType);
  out.Manifest.Subject.Digest = std::string(subjectDigest);
  Descriptor blob;
  blob.MediaType = std::string(artifactType);
  blob.Digest = Digest(data);
  blob.Size = static_cast<int64_t>(data.size());
  out.Manifest.Blobs = {std::move(blob)};
  out.Manifest.Annotations = {{std::string(kTitleAnnotation), std::string(title)}};
  out.Bytes = EncodeArtifactManifest(out.Manifest);
  out.Digest = Digest(out.Bytes);
  return out;
}

// A sha256 digest gives 7 + 64 + 1 = 72 bytes before the kind, so kinds of up to 56 bytes keep the
// plain form. A sha512 digest takes 7 + 128 + 1 = 136 bytes and is therefore hashed for each kind.
// The digest is checked before the kind.
base::Result<std::string> AttachedArtifactTag(std::string_view imageDigest, std::string_view kind) {
  auto parsed = ParseDigest(imageDigest);
  if (!parsed) {
    return base::Fail(base::Error::Wrapf(parsed.error(), fmt::format("invalid image digest {}: {}", base::Quote(imageDigest),
                                                                     parsed.error().message())));
  }
  if (kind.empty()) return base::Fail("artifact kind is required");
  // ParseDigest has passed the text, so the colon is there to be found.
  const auto colon = imageDigest.find(':');
  const std::string_view algorithm = imageDigest.substr(0, colon);
  std::string plain = fmt::format("{}-{}.{}", algorithm, imageDigest.substr(colon + 1), kind);
  if (plain.size() <= 128) return plain;
  // sizeof counts the terminating NUL, which needs the label to be an array; with a pointer the
  // length would be wrong.
  std::string input(build::kFallbackTagLabel, sizeof(build::kFallbackTagLabel));  // the label and its NUL
  // The manifest kind is hashed without its name, other kinds with name and NUL. Tags already
  // stored were computed this way, so evening out the two forms would make them impossible to
  // find.
  if (kind != kZiruvovodManifestKind) {
    input.append(kind);
    input.push_back('\0');
  }
  input.append(imageDigest);
  return fmt::format("{}-sha256-{}.{}", algorithm, base::Sha256Hex(input), kind);
}

base::Result<std::string> ZiruvovodManifestArtifactTag(std::string_view imageDigest) {
  return AttachedArtifactTag(imageDigest, kZiruvovodManifestKind);
}

}  // namespace velmor::oci
