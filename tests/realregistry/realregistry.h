// Shared pieces of the tests against the real loopback registry: OCI
// layouts written by hand, skopeo runs, raw uploads and token fetches.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "support/registry.h"

namespace velmor::realregistry {

inline constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kOCILayer = "application/vnd.oci.image.layer.v1.tar+gzip";

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Digest(std::string_view data);  // "sha256:<hex>"

// One image: config, layers and the manifest bytes over them.
struct Image {
  std::string Config;
  std::vector<std::string> Layers;
  std::string Manifest;
  std::string ManifestDigest() const { return Digest(Manifest); }
};
// raw as one gzip member (stored blocks).
std::string Gzip(std::string_view raw);
// An image with a config naming seed and gzip layers of bytes that depend
// on seed, of the given sizes before compression.
Image MakeImage(std::string_view seed, const std::vector<size_t>& layerSizes);

// Writes image as an OCI image layout at dir with the tag as its
// org.opencontainers.image.ref.name.
void WriteLayout(const std::string& dir, const Image& image, const std::string& tag);
// The manifest of tag in the OCI layout at dir, and the blob of a digest.
std::string LayoutManifest(const std::string& dir, const std::string& tag);
std::string LayoutBlob(const std::string& dir, const std::string& digest);

// Runs skopeo with its own home, an accept-anything policy and the given
// arguments; fails the test on a non-zero exit. Gives standard output.
std::string Skopeo(const std::vector<std::string>& args, const std::string& home);
// As Skopeo, but gives the run as it ended.
base::Result<base::RunResult> SkopeoRun(const std::vector<std::string>& args, const std::string& home,
                                        std::string stdinData = {});

// A Basic Authorization value.
std::string Basic(std::string_view user, std::string_view password);

// Uploads data to repo by POST and a monolithic PUT; gives the PUT's status.
int RawPushBlob(int port, const std::string& repo, const std::string& data, const Headers& auth = {});
// PUTs manifest bytes under reference with the given type.
int RawPushManifest(int port, const std::string& repo, const std::string& reference, const std::string& manifest,
                    const std::string& mediaType, const Headers& auth = {});
// Pushes every blob and the manifest of image under tag anonymously or
// with auth; fails the test when the registry refuses.
void RawPushImage(int port, const std::string& repo, const std::string& tag, const Image& image,
                  const Headers& auth = {});

}  // namespace velmor::realregistry
