// The packages of the repository's crash suites (crash_test.cpp), shared
// by the test and its children (crash_test_child.cpp). The parent builds
// them once and stores their bytes; a child reads them back instead of
// running tar. The two versions of tool carry no ziruvovod.yaml in their
// layers and so share their layer blob.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oci/digest.h"
#include "oci/manifest.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository::crash_packages {

struct StoredPackage {
  std::string name, version, manifest, config, yaml, layer;

  SourceImport Import(const std::string& reference) const {
    auto m = oci::DecodeManifest(manifest);
    EXPECT_TRUE(m);
    return SourceImport{.Reference = reference,
                        .Name = name,
                        .Version = version,
                        .Manifest = blobsource::Bytes(manifest),
                        .ZiruvovodManifest = blobsource::Bytes(yaml),
                        .Blobs = {oci::SourceBlob{m->Config, blobsource::Bytes(config)},
                                  oci::SourceBlob{m->Layers.at(0), blobsource::Bytes(layer)}}};
  }
  std::string Digest() const { return oci::Digest(manifest); }
};

inline const std::vector<std::string> kPackageNames = {"tool1", "tool2", "other", "loop1", "loop2", "loop3", "loop4", "loop5", "loop6"};

// Where the packages are stored: one directory per test process tree.
inline std::string PackageStore() {
  const char* dir = std::getenv("VELMOR_CRASH_PACKAGES");
  return dir ? dir : "";
}

inline const StoredPackage& PackageNamed(const std::string& which) {
  static const std::map<std::string, StoredPackage> all = [] {
    std::map<std::string, StoredPackage> m;
    for (const auto& n : kPackageNames) {
      std::string base = PackageStore() + "/" + n + ".";
      StoredPackage p;
      for (auto [field, part] : {std::pair{&p.name, "name"}, std::pair{&p.version, "version"}, std::pair{&p.manifest, "manifest"},
                                 std::pair{&p.config, "config"}, std::pair{&p.yaml, "yaml"}, std::pair{&p.layer, "layer"}}) {
        *field = velmor::testing::ReadFile(base + part);
      }
      m.emplace(n, std::move(p));
    }
    return m;
  }();
  return all.at(which);
}

inline std::string DigestOf(const std::string& which) { return PackageNamed(which).Digest(); }

}  // namespace velmor::repository::crash_packages
