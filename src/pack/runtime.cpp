/*
 * Derives the runtime from the manifest and checks that the entrypoints it declares were really
 * packed. The inventory passed in must be sorted by path, because lookups use binary search.
 */
#include <algorithm>

#include "base/text.h"
#include "pack/config.h"

namespace velmor::pack {

// A declared name wins over the command, which is consulted only when the name is blank.
// "typescript" is folded into "node", so callers compare with one value.
std::string RuntimeName(const manifest::Manifest& m) {
  std::string name = base::TrimSpace(m.Runtime.Name);
  if (name == "typescript") return "node";
  if (!name.empty()) return name;
  if (!m.Runtime.Command.empty() && m.Runtime.Command[0] == "node") return "node";
  return "";
}

// A packed package.json alone gives "typescript", even if the manifest names another runtime.
std::string DetectRuntime(const std::vector<File>& files, const manifest::Manifest& m) {
  return InventoryContains(files, "package.json") || RuntimeName(m) == "node" ? "typescript" : "custom";
}

// An empty optional means there is no packaged file to look for, which differs from an error.
// Outside node, a bare word such as "python3" falls in that group, while "bin/run" is checked as a
// path.
base::Result<std::optional<std::string>> CheckedPackageEntrypoint(const manifest::Manifest& m) {
  if (!m.Runtime.Image.empty() || m.Runtime.Command.empty()) return std::optional<std::string>();
  const std::string& first = m.Runtime.Command[0];
  if (RuntimeName(m) != "node" && first.find_first_of("/\\") == std::string::npos) {
    return std::optional<std::string>();
  }
  // Refusing a colon anywhere also covers drive paths such as "C:/app/main.js".
  if (first.starts_with('/') || first.starts_with('\\') || first.find(':') != std::string::npos) {
    return base::Failf("runtime entrypoint {} must be package-relative", base::Quote(first));
  }
  if (first.find('\\') != std::string::npos) {
    return base::Failf("runtime entrypoint {} must use portable forward-slash separators", base::Quote(first));
  }
  // Checked after cleaning, so "dist/../../x" is seen as "../x" and refused.
  std::string cleaned = manifest::CleanPath(first);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return base::Failf("runtime entrypoint {} escapes the package", base::Quote(first));
  }
  return std::optional<std::string>(std::move(cleaned));
}

base::Status ValidatePackageEntrypoint(const std::vector<File>& files, const manifest::Manifest& m) {
  VELMOR_ASSIGN(std::optional<std::string> entry, CheckedPackageEntrypoint(m));
  if (entry && !InventoryContains(files, *entry)) {
    return base::Failf("runtime entrypoint {} is missing from packed files; build output is not ready",
                       base::Quote(*entry));
  }
  const std::string& detection = m.Detection.Entrypoint;
  // Unlike the runtime entrypoint, this path is compared exactly as the manifest gives it.
  if (!detection.empty() && !InventoryContains(files, detection)) {
    return base::Failf("detection entrypoint {} is missing from packed files; check build output and .ziruvovodignore",
                       base::Quote(detection));
  }
  return base::Ok();
}

// Finds the first path not less than the wanted one and tests it for equality. On an unsorted list
// it can miss files that are present.
bool InventoryContains(const std::vector<File>& files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return std::string_view(f.Path) < p; });
  return it != files.end() && it->Path == path;
}

}  // namespace velmor::pack
