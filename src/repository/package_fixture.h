// Test packages: a real gzip tar layer written by GNU tar, its artifact
// config, ziruvovod.yaml and OCI image manifest, as packing makes them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "pack/artifact.h"
#include "pack/config.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository::fixture {

// The path is the key of the map that holds these entries. exec chooses between modes 0755 and
// 0644.
struct PackageFile {
  std::string content;
  bool exec = false;
};

// The fields depend on each other: layer_desc holds the digest and size of layer, and manifest is
// built from config and layer_desc. Changing one of them alone gives an inconsistent package,
// which is how a test can provoke a refusal.
struct Package {
  std::string full_name;
  std::string short_name;
  std::string version;
  std::string yaml;
  std::string config;
  std::string layer;
  oci::Descriptor layer_desc;
  oci::EncodedManifest manifest;
  // The inventory written into the config. With override_files set it can differ from what the
  // layer really holds.
  std::vector<pack::File> files;

  blobsource::SourcePtr LayerSource() const { return blobsource::Bytes(layer); }
  // The config's descriptor is taken from the encoded manifest and the layer's from layer_desc, so
  // the import sees the digests the package claims, not ones computed here.
  SourceImport Import(const std::string& reference) const {
    return SourceImport{.Reference = reference,
                        .Name = full_name,
                        .Version = version,
                        .Manifest = blobsource::Bytes(manifest.Bytes),
                        .ZiruvovodManifest = blobsource::Bytes(yaml),
                        .Blobs = {oci::SourceBlob{manifest.Manifest.Config, blobsource::Bytes(config)},
                                  oci::SourceBlob{layer_desc, LayerSource()}}};
  }
  // Presents the same bytes as a packed artifact. Name takes the short name and ManifestName the
  // full one.
  pack::Artifact Artifact() const {
    pack::Artifact a;
    a.Name = short_name;
    a.ManifestName = full_name;
    a.Version = version;
    a.Config = config;
    a.ZiruvovodManifest = yaml;
    a.Manifest = manifest.Bytes;
    a.OCIManifest = manifest.Manifest;
    a.LayerSource = blobsource::Owned(LayerSource());
    return a;
  }
};

// The version is quoted so that YAML reads it as a string and not as a number.
inline std::string DefaultYAML(const std::string& full_name, const std::string& version) {
  return "name: " + full_name + "\nversion: " + version +
         "\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/index.js]\n";
}

struct Options {
  // Files of the layer besides ziruvovod.yaml; dist/index.js is the entry point.
  std::map<std::string, PackageFile> files = {{"dist/index.js", {"console.log(1)\n", true}}};
  // When true, ziruvovod.yaml joins both the layer and the config's file list. When false, it
  // exists only as the attached manifest.
  bool yaml_in_layer = true;
  // Inventory edits after the layer was listed: what the config claims.
  std::vector<pack::File> config_files_override;
  // A flag of its own, so that an empty override list can stand for a config that claims no files.
  bool override_files = false;
};

// GNU tar writes the layer; gzip -n keeps it free of time stamps, so the
// same files give the same digest.
inline std::string BuildTarGz(const std::map<std::string, PackageFile>& files) {
  velmor::testing::TempDir src;
  std::string list;
  for (const auto& [path, f] : files) {
    std::string full = src / path;
    // The full path always contains a slash, so a top-level file simply gives the source directory
    // itself.
    std::string dir = full.substr(0, full.rfind('/'));
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    velmor::testing::WriteFile(full, f.content, f.exec ? 0755 : 0644);
    ::chmod(full.c_str(), f.exec ? 0755 : 0644);
    list += path + "\n";
  }
  // One path per line in the map's sorted order, which fixes the order of the archive entries. The
  // list and the output file are not named in it and so stay out of the layer.
  velmor::testing::WriteFile(src / ".list", list);
  std::string out = src / ".layer.tar.gz";
  std::string cmd = "tar -C " + src.path() + " --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T " +
                    src.path() + "/.list -cf - | gzip -n > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return velmor::testing::ReadFile(out);
}

// Children of crash tests build the same packages again; with
// VELMOR_TEST_LAYER_CACHE naming a directory they reuse the parent's.
inline std::string TarGz(const std::map<std::string, PackageFile>& files) {
  // Stays empty when the cache is off, which also skips the write at the end.
  std::string cached;
  if (const char* dir = std::getenv("VELMOR_TEST_LAYER_CACHE")) {
    std::string id;
    // The zero bytes separate the fields; without them path "ab" with content "c" and path "a"
    // with content "bc" would give the same key. The exec flag counts too, since it changes the
    // archive.
    for (const auto& [path, f] : files) id += path + '\0' + f.content + '\0' + (f.exec ? "x" : "-") + '\0';
    cached = std::string(dir) + "/" + base::Sha256Hex(id) + ".tar.gz";
    if (std::filesystem::exists(cached)) return velmor::testing::ReadFile(cached);
  }
  std::string out = BuildTarGz(files);
  if (!cached.empty()) velmor::testing::WriteFile(cached, out);
  return out;
}

// Builds from the inside out: files, layer, file list, config, layer descriptor, manifest. Each
// step uses the bytes of the earlier ones, so the order cannot be changed freely.
inline Package MakePackage(const std::string& full_name, const std::string& version, Options opt = {}) {
  Package p;
  p.full_name = full_name;
  // "acme/tool" gives "tool". Without a slash, rfind returns npos, and adding 1 wraps to 0, so the
  // whole name is kept.
  p.short_name = full_name.substr(full_name.rfind('/') + 1);
  p.version = version;
  p.yaml = DefaultYAML(full_name, version);
  auto files = opt.files;
  // Replaces an entry of the same path given by the caller, so the copy in the layer equals the
  // attached YAML.
  if (opt.yaml_in_layer) files["ziruvovod.yaml"] = {p.yaml, false};
  p.layer = TarGz(files);
  for (const auto& [path, f] : files) {
    // The modes are decimal here: 493 is 0755 and 420 is 0644, matching what BuildTarGz sets on
    // disk.
    p.files.push_back(pack::File{.Path = path, .Size = static_cast<int64_t>(f.content.size()),
                                 .SHA256 = base::Sha256Hex(f.content), .Mode = f.exec ? 493 : 420});
  }
  // Comes after the layer is built, so an override changes only what the config claims and not
  // what the layer holds.
  if (opt.override_files) p.files = opt.config_files_override;
  base::JSON cfg = base::JSON::object();
  // A constant time keeps the config bytes, and so the manifest's digest, equal from run to run.
  cfg["created"] = "1970-01-01T00:00:00Z";
  cfg["name"] = p.short_name;
  cfg["full_name"] = full_name;
  cfg["version"] = version;
  cfg["runtime"] = "typescript";
  cfg["runtime_name"] = "node";
  cfg["runtime_version"] = "22";
  cfg["entrypoint"] = base::JSON::array({"dist/index.js"});
  base::JSON list = base::JSON::array();
  for (const auto& f : p.files) {
    base::JSON e = base::JSON::object();
    e["path"] = f.Path;
    e["size"] = f.Size;
    e["sha256"] = f.SHA256;
    e["mode"] = f.Mode;
    list.push_back(e);
  }
  cfg["files"] = list;
  p.config = base::Write(cfg);
  p.layer_desc = oci::Descriptor{.MediaType = std::string(oci::kZiruvovodLayerMediaType),
                                 .Digest = oci::Digest(p.layer),
                                 .Size = static_cast<int64_t>(p.layer.size())};
  // The annotations repeat the config's name, version and runtime; metadata validation receives
  // both, so change them together.
  oci::Annotations ann = {{"org.opencontainers.image.title", p.short_name},
                          {"org.opencontainers.image.version", version},
                          {"ai.quillon.name", p.short_name},
                          {"ai.quillon.full_name", full_name},
                          {"ai.quillon.version", version},
                          {"ai.quillon.runtime", "typescript"},
                          {"ai.quillon.runtime.name", "node"},
                          {"ai.quillon.runtime.version", "22"},
                          {"ai.quillon.runtime.image", ""}};
  auto m = oci::NewManifest(p.config, ann, p.layer_desc);
  EXPECT_TRUE(m) << m.error().message();
  p.manifest = *m;
  return p;
}

}  // namespace velmor::repository::fixture
