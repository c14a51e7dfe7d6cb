// The artifact config of a packed ziruvovod and its reading side: the
// strict decode every consumer trusts, the rules of the file inventory
// and the cross-check of annotations, config and ziruvovod.yaml.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "manifest/manifest.h"

namespace velmor::pack {

inline constexpr std::size_t kMaxArtifactConfigBytes = 1 << 20;
inline constexpr std::string_view kConfigCreated = "1970-01-01T00:00:00Z";

// One entry of a package layer's file inventory.
struct File {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits, no prefix
  int64_t Mode = 0;    // 420 or 493

  bool operator==(const File&) const = default;
};

// One inventory entry as other readers of the inventory take it.
template <class V, base::RecordOf<File> R>
void JSONFields(V& v, R& f) {
  v("path", f.Path);
  v("size", f.Size);
  v("sha256", f.SHA256);
  v("mode", f.Mode);
}

struct ArtifactConfig {
  std::string Created;
  std::string Name;
  std::string FullName;
  std::string Version;
  std::string Runtime;
  std::string RuntimeName;
  std::string RuntimeVersion;
  std::string RuntimeImage;
  std::vector<std::string> Entrypoint;
  std::vector<File> Files;

  bool operator==(const ArtifactConfig&) const = default;
};

// The nine annotations every packed image manifest carries, in the order
// their presence is tested.
inline constexpr std::string_view kRequiredAnnotations[] = {
    "org.opencontainers.image.title", "org.opencontainers.image.version", "ai.quillon.name",
    "ai.quillon.full_name",           "ai.quillon.version",               "ai.quillon.runtime",
    "ai.quillon.runtime.name",        "ai.quillon.runtime.version",       "ai.quillon.runtime.image"};

// Strict: no repeated key at any depth, no undefined key, nothing after
// the document, and an inventory that passes ValidateFileInventory.
base::Result<ArtifactConfig> DecodeArtifactConfig(std::string_view data);

base::Status ValidateFileInventory(const std::vector<File>& files);

base::Status ValidateArtifactMetadata(const std::map<std::string, std::string>& annotations,
                                      const std::vector<File>& files, const ArtifactConfig& config,
                                      const manifest::Manifest& manifest);

// Bisection over an inventory sorted as ValidateFileInventory demands.
bool InventoryContains(const std::vector<File>& files, std::string_view path);

// The runtime name: runtime.name trimmed ("typescript" meaning "node"), or
// "node" when that is empty and the command starts with exactly "node".
std::string RuntimeName(const manifest::Manifest& m);

// The runtime kind: "typescript" for node or a package with package.json.
std::string DetectRuntime(const std::vector<File>& files, const manifest::Manifest& m);

// The package entry point: the cleaned first command element when it is a
// path inside the package; nullopt for image runtimes and bare program
// names.
base::Result<std::optional<std::string>> CheckedPackageEntrypoint(const manifest::Manifest& m);

// The package entry point and a non-empty detection.entrypoint (as
// written) must both be inventory paths, so a package whose build output
// is missing is refused by packing, the pre-flight and the readers alike.
base::Status ValidatePackageEntrypoint(const std::vector<File>& files, const manifest::Manifest& m);

}  // namespace velmor::pack
