// Driver of bench/registry.sh over the registry client, against a plain
// HTTP loopback registry:
//
//   velmor-registry-bench push <oci-layout> <tag> <registry/repository:tag>
//     pushes the layout's image of that tag with PushSources (blobs as file
//     sources, so each is read by Verify and by the upload);
//   velmor-registry-bench pull <registry/repository:tag>
//     Resolve, then PullSources of the pinned reference (every blob into a
//     temporary file and its hash), then Close.
//
// Prints the manifest digest; peak memory is measured from outside.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "blobsource/blobsource.h"
#include "oci/blob_source.h"
#include "oci/manifest.h"
#include "oci/reference.h"
#include "oci/registry.h"

namespace {

using namespace velmor;

std::string blobPath(const std::string& layout, std::string_view digest) {
  return layout + "/blobs/sha256/" + std::string(digest.substr(std::string_view("sha256:").size()));
}

base::Result<std::string> manifestOf(const std::string& layout, const std::string& tag) {
  VELMOR_ASSIGN(std::string indexText, base::ReadRegularFile(layout + "/index.json", 1 << 20));
  VELMOR_ASSIGN(base::JSON index, base::Parse(indexText));
  for (const auto& m : index["manifests"]) {
    if (m.contains("annotations") && m["annotations"].value("org.opencontainers.image.ref.name", "") == tag) {
      return base::ReadRegularFile(blobPath(layout, m["digest"].get<std::string>()), 4 << 20);
    }
  }
  return base::Failf("no manifest tagged {} in {}", tag, layout);
}

base::Result<std::string> push(const base::Context& ctx, const std::string& layout, const std::string& tag,
                               const std::string& target) {
  VELMOR_ASSIGN(oci::Reference ref, oci::ParseReferenceWithDefaults(target, "", ""));
  VELMOR_ASSIGN(std::string manifest, manifestOf(layout, tag));
  VELMOR_ASSIGN(oci::Manifest m, oci::DecodeManifest(manifest));
  std::vector<oci::SourceBlob> blobs;
  std::vector<oci::Descriptor> descs{m.Config};
  descs.insert(descs.end(), m.Layers.begin(), m.Layers.end());
  for (const auto& d : descs) {
    VELMOR_ASSIGN(blobsource::SourcePtr src, blobsource::File(blobPath(layout, d.Digest), d.Digest));
    VELMOR_ASSIGN(oci::SourceBlob blob, oci::NewSourceBlob(d, src));
    blobs.push_back(std::move(blob));
  }
  auto reg = oci::NewHTTPRegistry();
  reg->SetPlainHTTP(true);
  return reg->PushSources(ctx, ref, manifest, blobs);
}

base::Result<std::string> pull(const base::Context& ctx, const std::string& source) {
  VELMOR_ASSIGN(oci::Reference ref, oci::ParseReferenceWithDefaults(source, "", ""));
  auto reg = oci::NewHTTPRegistry();
  reg->SetPlainHTTP(true);
  VELMOR_ASSIGN(std::string digest, reg->Resolve(ctx, ref));
  oci::Reference pinned = ref;
  pinned.Tag.clear();
  pinned.Digest = digest;
  VELMOR_ASSIGN(oci::PulledSources pulled, reg->PullSources(ctx, pinned));
  VELMOR_TRY(pulled.Close());
  return digest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Context ctx = base::Context::Background();
  base::Result<std::string> out = base::Fail(
      "usage: velmor-registry-bench push <oci-layout> <tag> <reference> | pull <reference>");
  if (args.size() == 4 && args[0] == "push") out = push(ctx, args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "pull") out = pull(ctx, args[1]);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}
