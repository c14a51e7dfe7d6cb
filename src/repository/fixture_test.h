// Packages and repository states for the repository's tests and the
// import benchmark: content the record loads accept, committed directly
// or through the real import, and a snapshot of the committed view to
// compare states.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "oci/manifest.h"
#include "repository/repository.h"

namespace velmor::repository::testpkg {

inline std::string Sha256Digest(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

struct Package {
  std::string name;     // full name
  std::string version;
  std::string config;
  std::string manifest;
  std::string layer;    // the layer bytes (a gzip stream), possibly a stand-in
  std::string config_digest;
  std::string manifest_digest;
  std::string layer_digest;
};

// A package whose config lists files and whose layer is the given bytes.
// Records load without reading the layer, so alias and scan tests may pass
// any bytes; an import needs the real archive of the listed files.
inline Package MakePackage(const std::string& name, const std::string& version, const std::string& layer,
                           const base::JSON& files = base::JSON::array()) {
  Package p;
  p.name = name;
  p.version = version;
  p.layer = layer;
  p.layer_digest = Sha256Digest(layer);
  std::string short_name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  base::JSON cfg = base::JSON::object();
  cfg["created"] = "1970-01-01T00:00:00Z";
  cfg["name"] = short_name;
  cfg["full_name"] = name;
  cfg["version"] = version;
  cfg["runtime"] = "custom";
  cfg["entrypoint"] = base::JSON::array({"bin/run"});
  cfg["files"] = files;
  p.config = base::Write(cfg);
  p.config_digest = Sha256Digest(p.config);
  base::JSON m = base::JSON::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = std::string(oci::kImageManifestMediaType);
  m["artifactType"] = std::string(oci::kZiruvovodArtifactType);
  m["config"] = {{"mediaType", std::string(oci::kZiruvovodConfigMediaType)},
                 {"digest", p.config_digest},
                 {"size", p.config.size()}};
  m["layers"] = base::JSON::array({base::JSON{{"mediaType", std::string(oci::kZiruvovodLayerMediaType)},
                                              {"digest", p.layer_digest},
                                              {"size", layer.size()}}});
  base::JSON ann = base::JSON::object();
  ann["org.opencontainers.image.title"] = short_name;
  ann["org.opencontainers.image.version"] = version;
  ann["ai.quillon.name"] = short_name;
  ann["ai.quillon.full_name"] = name;
  ann["ai.quillon.version"] = version;
  ann["ai.quillon.runtime"] = "custom";
  ann["ai.quillon.runtime.name"] = "";
  ann["ai.quillon.runtime.version"] = "";
  ann["ai.quillon.runtime.image"] = "";
  m["annotations"] = ann;
  p.manifest = base::Write(m);
  p.manifest_digest = Sha256Digest(p.manifest);
  return p;
}

inline Record RecordOf(const Package& p) {
  return Record{.Digest = p.manifest_digest,
                .Name = p.name,
                .Version = p.version,
                .ManifestDigest = p.manifest_digest,
                .ConfigDigest = p.config_digest,
                .LayerDigest = p.layer_digest,
                .ZiruvovodManifestDigest = "",
                .CanonicalAliasDigest = ""};
}

// Places the content files of a package (create-once; present is fine).
inline base::Status PlaceContent(const Repository& repo, const Package& p) {
  for (const auto& [path, bytes] : {std::pair{"manifests/" + Key(p.manifest_digest), &p.manifest},
                                    std::pair{"blobs/" + Key(p.config_digest), &p.config},
                                    std::pair{"blobs/" + Key(p.layer_digest), &p.layer}}) {
    auto st = repo.atomicImmutable(path, *bytes);
    if (!st && !base::IsExist(st.error())) return st;
  }
  return base::Ok();
}

// Writes the record file and commit marker directly, no journal and no
// alias update: the raw material of alias and scan tests.
inline base::Status CommitDirectly(const Repository& repo, const Package& p) {
  VELMOR_TRY(PlaceContent(repo, p));
  VELMOR_TRY(repo.atomicImmutable("records/" + Key(p.manifest_digest) + ".json", EncodeRecord(RecordOf(p))));
  return repo.atomicImmutable("commits/" + Key(p.manifest_digest) + ".json", p.manifest_digest);
}

// Writes a reference file directly.
inline base::Status WriteRefDirectly(const Repository& repo, const std::string& canonical, const std::string& digest) {
  base::JSON v = base::JSON::object();
  v["Reference"] = canonical;
  v["Digest"] = digest;
  return repo.atomic("refs/" + Key(canonical) + ".json", base::Write(v));
}

// Every file below the root that is part of the repository's state, by
// relative path, with its bytes: content, records, markers, references,
// aliases, journals. Scratch (tmp/, lock files) left out.
inline std::map<std::string, std::string> StateFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with("tmp") || rel.starts_with(".publication-locks")) continue;
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace velmor::repository::testpkg
