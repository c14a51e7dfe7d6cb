/*
 * Builds small OCI images in memory and moves them to and from a registry, either through skopeo
 * and a layout on disk or by raw HTTP uploads. MakeImage fixes all bytes once; the digests taken
 * over them then serve as file names in a layout and as the digest parameter of an upload, so the
 * bytes must not change afterwards. Uploads go blobs first, manifest last. SkopeoRun hands back
 * any outcome, while Skopeo and the push helpers record gtest failures themselves. The functions
 * share no state.
 */
#include "realregistry/realregistry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/json.h"
#include "support/tempdir.h"

namespace velmor::realregistry {

std::string Digest(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

// The window bits 31 are 15 for the largest window plus 16 for a gzip header and trailer in place
// of the zlib ones. Any failure gives an empty string.
std::string Gzip(std::string_view raw) {
  z_stream z{};
  std::string out;
  // Stored blocks: skopeo needs a gzip stream to leave a layer as it is, not
  // a small one.
  if (deflateInit2(&z, Z_NO_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  // Must follow deflateInit2, as the bound depends on the stream's settings. With this much room a
  // single deflate call with Z_FINISH can complete.
  out.resize(deflateBound(&z, raw.size()));
  // zlib declares its input pointer without const but only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

Image MakeImage(std::string_view seed, const std::vector<size_t>& layerSizes) {
  Image img;
  // Bytes that differ between seeds and layers, so no two tests share a blob.
  for (size_t i = 0; i < layerSizes.size(); i++) {
    std::string layer;
    layer.reserve(layerSizes[i]);
    std::string block = base::Sha256(fmt::format("{}/{}", seed, i));
    while (layer.size() < layerSizes[i]) {
      // The last block is cut to fit: with 32-byte hashes a layer of 77 bytes takes 32, 32 and 13.
      // A size of 0 skips the loop and gives a gzip stream of nothing.
      layer.append(block, 0, std::min(block.size(), layerSizes[i] - layer.size()));
      block = base::Sha256(block);
    }
    img.Layers.push_back(Gzip(layer));
  }
  base::JSON config = base::JSON::object();
  config["architecture"] = "amd64";
  config["os"] = "linux";
  // The seed in the label keeps configs of different seeds apart even when an image has no layers.
  config["config"] = base::JSON::object({{"Labels", base::JSON::object({{"seed", std::string(seed)}})}});
  base::JSON diffs = base::JSON::array();
  for (const auto& l : img.Layers) diffs.push_back(Digest(l));
  config["rootfs"] = base::JSON::object({{"type", "layers"}, {"diff_ids", diffs}});
  img.Config = base::Write(config);

  base::JSON m = base::JSON::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = kOCIManifest;
  // Digest and size describe the config as serialised just above, so it must be final by now. The
  // layer entries likewise measure the gzip bytes, not the sizes asked for.
  m["config"] = base::JSON::object(
      {{"mediaType", kOCIConfig}, {"digest", Digest(img.Config)}, {"size", img.Config.size()}});
  base::JSON layers = base::JSON::array();
  for (const auto& l : img.Layers) {
    layers.push_back(base::JSON::object({{"mediaType", kOCILayer}, {"digest", Digest(l)}, {"size", l.size()}}));
  }
  m["layers"] = layers;
  img.Manifest = base::Write(m);
  return img;
}

namespace realregistry_layout {

// Cuts the seven characters of the prefix without checking them: sha256:ab12 becomes
// blobs/sha256/ab12 under dir. A shorter digest makes substr throw.
std::string blobPath(const std::string& dir, std::string_view digest) {
  return dir + "/blobs/sha256/" + std::string(digest.substr(std::string_view("sha256:").size()));
}

}  // namespace realregistry_layout

using realregistry_layout::blobPath;

// Blobs are named by content, so two equal layers land on one path with the same bytes. The index
// lists this one manifest and takes over no entries already in dir.
void WriteLayout(const std::string& dir, const Image& image, const std::string& tag) {
  testing::WriteFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  testing::WriteFile(blobPath(dir, Digest(image.Config)), image.Config);
  for (const auto& l : image.Layers) testing::WriteFile(blobPath(dir, Digest(l)), l);
  testing::WriteFile(blobPath(dir, image.ManifestDigest()), image.Manifest);
  base::JSON index = base::JSON::object();
  index["schemaVersion"] = 2;
  index["manifests"] = base::JSON::array({base::JSON::object(
      {{"mediaType", kOCIManifest},
       {"digest", image.ManifestDigest()},
       {"size", image.Manifest.size()},
       {"annotations", base::JSON::object({{"org.opencontainers.image.ref.name", tag}})}})});
  testing::WriteFile(dir + "/index.json", base::Write(index));
}

std::string LayoutManifest(const std::string& dir, const std::string& tag) {
  auto index = base::Parse(testing::ReadFile(dir + "/index.json"));
  EXPECT_TRUE(index.has_value());
  if (!index) return "";
  for (const auto& m : (*index)["manifests"]) {
    // The contains check must come first, since m is const and indexing a const object by a
    // missing key is not allowed. The first entry with the tag wins.
    if (m.contains("annotations") && m["annotations"].value("org.opencontainers.image.ref.name", "") == tag) {
      return LayoutBlob(dir, m["digest"].get<std::string>());
    }
  }
  ADD_FAILURE() << "no manifest tagged " << tag << " in " << dir;
  return "";
}

std::string LayoutBlob(const std::string& dir, const std::string& digest) {
  return testing::ReadFile(blobPath(dir, digest));
}

base::Result<base::RunResult> SkopeoRun(const std::vector<std::string>& args, const std::string& home,
                                        std::string stdinData) {
  base::Command c;
  // The policy flag is a global option of skopeo and has to stand before the subcommand that args
  // begins with.
  c.argv = {"skopeo", "--insecure-policy"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // Home, temporary and runtime directories all point at the caller's directory, so skopeo does
  // not pick up logins from the home of whoever runs the tests.
  c.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + home, "XDG_RUNTIME_DIR=" + home};
  if (!stdinData.empty()) c.stdin_data = std::move(stdinData);
  c.stdout_limit = 64u << 20;
  c.stderr_limit = 1u << 20;
  c.allow_exit_codes = true;
  return base::Run(base::Context::Background(), c);
}

std::string Skopeo(const std::vector<std::string>& args, const std::string& home) {
  auto run = SkopeoRun(args, home);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
  if (!run) return "";
  // Does not stop the test: after a non-zero exit the output so far is still returned, and the
  // caller's own comparisons run on it.
  EXPECT_EQ(run->exit_code, 0) << "skopeo " << fmt::format("{}", fmt::join(args, " ")) << ": "
                               << run->stderr_data;
  return run->stdout_data;
}

std::string Basic(std::string_view user, std::string_view password) {
  return "Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password), base::Base64Variant::kStd);
}

// Gives 0 when a request gets no answer, and the POST's status when that is not 202, so a caller
// can see a refusal at either step.
int RawPushBlob(int port, const std::string& repo, const std::string& data, const Headers& auth) {
  auto start = testing::LoopbackRequest(port, "POST", "/v2/" + repo + "/blobs/uploads/", auth);
  EXPECT_TRUE(start.has_value());
  if (!start) return 0;
  if (start->Status != 202) return start->Status;
  std::string location = start->Header("Location");
  // An absolute Location names this host; the request target is its path.
  std::string prefix = fmt::format("http://127.0.0.1:{}", port);
  if (location.starts_with(prefix)) location = location.substr(prefix.size());
  // The Location may already carry a query, which must be kept: uploads/x?a=b gets &digest= and
  // plain uploads/x gets ?digest=.
  location += (location.find('?') == std::string::npos ? "?" : "&");
  location += "digest=" + Digest(data);
  Headers h = auth;
  h.emplace_back("Content-Type", "application/octet-stream");
  auto put = testing::LoopbackRequest(port, "PUT", location, h, data);
  EXPECT_TRUE(put.has_value());
  return put ? put->Status : 0;
}

int RawPushManifest(int port, const std::string& repo, const std::string& reference, const std::string& manifest,
                    const std::string& mediaType, const Headers& auth) {
  Headers h = auth;
  h.emplace_back("Content-Type", mediaType);
  auto put = testing::LoopbackRequest(port, "PUT", "/v2/" + repo + "/manifests/" + reference, h, manifest);
  EXPECT_TRUE(put.has_value());
  return put ? put->Status : 0;
}

// The manifest goes last because the registry checks that the blobs it names are present. A failed
// assertion returns from this function only; the calling test goes on.
void RawPushImage(int port, const std::string& repo, const std::string& tag, const Image& image, const Headers& auth) {
  ASSERT_EQ(RawPushBlob(port, repo, image.Config, auth), 201);
  for (const auto& l : image.Layers) ASSERT_EQ(RawPushBlob(port, repo, l, auth), 201);
  ASSERT_EQ(RawPushManifest(port, repo, tag, image.Manifest, kOCIManifest, auth), 201);
}

}  // namespace velmor::realregistry
