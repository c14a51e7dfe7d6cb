/*
 * Packs a project directory into an artifact whose layer sits in a temporary file, while its
 * config blob and image manifest are held in memory. Create checks the builder name, opens the
 * project root, reads the manifest, runs the build if asked, and then streams the tree through a
 * sink that hashes and writes it. The config is encoded next, and the image manifest is formed
 * from it and the layer's digest and size. Ownership of the temporary file passes from a scope
 * guard to the layer source, so the file lasts until the artifact is closed.
 */
#include "pack/create.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "oci/digest.h"
#include "pack/layer.h"
#include "paths/paths.h"

namespace velmor::pack {

namespace create {

struct TempLayer {
  std::string path;
  base::UniqueFd fd;
};

base::Result<TempLayer> CreateTempLayer() {
  std::string pattern = base::TempDir() + "/ziruvovod-pack-XXXXXX.tar.gz";
  // The 7 is the length of ".tar.gz", which has to stay after the random part. The call replaces
  // the X's in place, so pattern holds the real path afterwards.
  int fd = ::mkostemps(pattern.data(), 7, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("create temporary layer", pattern, errno));
  return TempLayer{.path = pattern, .fd = base::UniqueFd(fd)};
}

// Removes the temporary layer on every failure until a source owns it.
struct RemoveOnFailure {
  std::string path;
  // Create clears this once the layer source owns the file; left set, the destructor would delete
  // the layer of a successful pack.
  bool armed = true;
  ~RemoveOnFailure() {
    if (armed && !path.empty()) ::unlink(path.c_str());
  }
};

// Stats the detection entry point through the root, links inside it
// followed: packing refuses a package whose detector is not built.
base::Status CheckDetectionEntrypoint(const base::ConfinedRoot& root, const std::string& entry) {
  // O_PATH opens the entry without read access to its contents, which is enough for fstat.
  auto fd = root.OpenFile(entry, O_PATH);
  struct stat st;
  // A stat failure is stored in fd so that it gets the same message as a failed open. Past the
  // check below, st is therefore filled in.
  if (fd && ::fstat(fd->get(), &st) != 0) fd = base::Fail(base::Error::Errno("stat", entry, errno));
  if (!fd) {
    return base::Fail(base::Error::Wrapf(fd.error(), fmt::format("detection entrypoint {} is unavailable after build: {}",
                                                                 base::Quote(entry), fd.error().message())));
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("detection entrypoint {} must be a regular file", base::Quote(entry));
  return base::Ok();
}

}  // namespace create

using namespace create;

std::string EncodeArtifactConfig(const ArtifactConfig& c) {
  base::JSON out = base::JSON::object();
  out["created"] = c.Created;
  out["name"] = c.Name;
  out["full_name"] = c.FullName;
  out["version"] = c.Version;
  out["runtime"] = c.Runtime;
  if (!c.RuntimeName.empty()) out["runtime_name"] = c.RuntimeName;
  if (!c.RuntimeVersion.empty()) out["runtime_version"] = c.RuntimeVersion;
  if (!c.RuntimeImage.empty()) out["runtime_image"] = c.RuntimeImage;
  if (!c.Entrypoint.empty()) out["entrypoint"] = c.Entrypoint;
  base::JSON files = base::JSON::array();
  for (const File& f : c.Files) {
    base::JSON e = base::JSON::object();
    e["path"] = f.Path;
    e["size"] = f.Size;
    e["sha256"] = f.SHA256;
    // A zero mode is left out. Others are written as decimal numbers, so 0644 appears as 420.
    if (f.Mode != 0) e["mode"] = f.Mode;
    files.push_back(std::move(e));
  }
  out["files"] = std::move(files);
  return base::Write(out);
}

// Empty runtime values are passed on as empty strings here, whereas the config drops those fields.
oci::Annotations PackageAnnotations(const ArtifactConfig& c) {
  return {
      {"org.opencontainers.image.title", c.Name},
      {"org.opencontainers.image.version", c.Version},
      {"ai.quillon.name", c.Name},
      {"ai.quillon.full_name", c.FullName},
      {"ai.quillon.version", c.Version},
      {"ai.quillon.runtime", c.Runtime},
      {"ai.quillon.runtime.name", c.RuntimeName},
      {"ai.quillon.runtime.version", c.RuntimeVersion},
      {"ai.quillon.runtime.image", c.RuntimeImage},
  };
}

base::Result<Artifact> Create(const base::Context& ctx, const Options& o) {
  // The name is checked even when no build is requested, before the project is touched.
  VELMOR_TRY(CheckBuilder(o.Builder));
  // Unlike the pre-flight, packing accepts a project reached through a
  // link: the handle confines what lies below it, not the way there.
  VELMOR_ASSIGN(std::string dir, paths::Absolute(o.Dir.empty() ? "." : o.Dir));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(dir));
  VELMOR_ASSIGN(ProjectManifest pm, ReadProjectManifest(root));
  const manifest::Manifest& m = pm.manifest;

  // Held from the build to the end of this function, past the walk of
  // the output it published.
  BuildLockSlot buildLock;
  if (o.Build) {
    if (!o.BuildProject) return base::Fail("build dependency is required");
    VELMOR_TRY(o.BuildProject(
        ctx, BuildOptions{.Dir = dir, .Builder = o.Builder, .Stdout = o.Stdout, .Stderr = o.Stderr, .Lock = &buildLock}));
  }
  // This has to follow the build, which may be what produces the detector. It also fails before a
  // temporary layer exists.
  if (!m.Detection.Entrypoint.empty()) VELMOR_TRY(CheckDetectionEntrypoint(root, m.Detection.Entrypoint));

  VELMOR_ASSIGN(TempLayer tmp, CreateTempLayer());
  RemoveOnFailure guard{tmp.path};
  base::Sha256Hasher layer_hash;
  // Hashing the bytes on their way to the file gives the digest of exactly what was sent, without
  // a second read.
  auto sink = [&](std::string_view data) -> base::Status {
    layer_hash.Update(data);
    return base::WriteAll(tmp.fd.get(), data);
  };
  // The result is kept rather than returned at once, so that the descriptor is closed on failure
  // too. The packing error is then reported first, ahead of a sync or close error.
  auto files = CollectAndBuildLayerTo(ctx, root, sink, pm.bytes, m, nullptr);
  base::Status flushed = base::Ok();
  if (files && ::fsync(tmp.fd.get()) != 0) flushed = base::Fail(base::Error::Errno("fsync", tmp.path, errno));
  base::Status closed = tmp.fd.Close();
  if (!files) return base::Fail(files.error());
  VELMOR_TRY(flushed);
  VELMOR_TRY(closed);

  VELMOR_ASSIGN(struct stat st, base::Stat(tmp.path));
  const std::string layer_digest = "sha256:" + base::HexEncode(layer_hash.Final());
  VELMOR_ASSIGN(blobsource::SourcePtr file, blobsource::File(tmp.path, layer_digest));
  // The size from the stat by path must agree with the one the source found, because st.st_size
  // goes into the layer descriptor.
  if (file->Size() != st.st_size) return base::Fail("temporary layer changed while packing");
  const std::string layer_path = tmp.path;
  // The path is captured by value because the closer outlives this function with the returned
  // artifact. A file that is already gone counts as removed.
  blobsource::SourceCloserPtr layer = blobsource::Owned(file, [layer_path]() -> base::Status {
    if (::unlink(layer_path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::Errno("remove", layer_path, errno));
    }
    return base::Ok();
  });
  guard.armed = false;
  // From here the source owns the file: a failure closes it.
  auto built = [&]() -> base::Result<Artifact> {
    // The macros in this lambda return from the lambda, not from Create, so its failures all reach
    // the single Close below it.
    VELMOR_TRY(ValidatePackageEntrypoint(*files, m));
    std::string name = m.Name;
    VELMOR_ASSIGN(std::string override_name, NormalizeNameOverride(o.NameOverride, o.ParseReference));
    if (!override_name.empty()) name = override_name;

    ArtifactConfig cfg;
    cfg.Created = std::string(kConfigCreated);
    cfg.Name = name;
    // An override changes Name alone. With "localhost:5000/tool" over a manifest named
    // "team/reviewer", FullName stays "team/reviewer".
    cfg.FullName = m.Name;
    cfg.Version = m.Version.empty() ? "latest" : m.Version;
    cfg.Runtime = DetectRuntime(*files, m);
    cfg.RuntimeName = RuntimeName(m);
    cfg.RuntimeVersion = m.Runtime.Version;
    cfg.RuntimeImage = m.Runtime.Image;
    cfg.Entrypoint = m.Runtime.Command;
    cfg.Files = *files;
    std::string config = EncodeArtifactConfig(cfg);

    oci::Descriptor layer_desc{.MediaType = std::string(oci::kZiruvovodLayerMediaType),
                               .Digest = layer_digest,
                               .Size = static_cast<int64_t>(st.st_size),
                               .Annotations = {{std::string(oci::kTitleAnnotation), "ziruvovod-layer"}}};
    VELMOR_ASSIGN(oci::EncodedManifest image, oci::NewManifest(config, PackageAnnotations(cfg), layer_desc));

    Artifact a;
    a.Name = cfg.Name;
    a.ManifestName = m.Name;
    a.Version = cfg.Version;
    a.Runtime = cfg.Runtime;
    a.RuntimeName = cfg.RuntimeName;
    a.RuntimeVersion = cfg.RuntimeVersion;
    a.Entrypoint = m.Runtime.Command;
    a.Permissions = m.Permissions;
    a.ConfigDigest = oci::Digest(config);
    a.ZiruvovodManifestDigest = oci::Digest(pm.bytes);
    a.LayerDigest = layer_digest;
    a.ManifestDigest = image.Digest;
    // The total covers layer, config and image manifest. It and the digests are computed before
    // the strings are moved out below, since a moved-from string no longer has a reliable size.
    a.Size = static_cast<int64_t>(st.st_size) + static_cast<int64_t>(config.size()) +
             static_cast<int64_t>(image.Bytes.size());
    a.Files = std::move(cfg.Files);
    a.Config = std::move(config);
    a.ZiruvovodManifest = std::move(pm.bytes);
    a.Manifest = std::move(image.Bytes);
    a.OCIManifest = std::move(image.Manifest);
    a.LayerSource = layer;
    return a;
  }();
  // Closing the source deletes the temporary file, and an error from that is joined to the
  // original one rather than replacing it.
  if (!built) return base::Fail(blobsource::JoinErrors(built.error(), base::ErrorOf(layer->Close())));
  return built;
}

}  // namespace velmor::pack
