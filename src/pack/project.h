// Opening a project for packing, the pre-flight and the build: the
// builder check, the confined project handle, the manifest read that
// notices a swap, and the local name a --name override gives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "manifest/manifest.h"
#include "oci/reference.h"

namespace velmor::pack {

// "", "local" or "docker".
base::Status CheckBuilder(std::string_view builder);

struct ValidatedProject {
  std::string dir;  // canonical and absolute
  base::ConfinedRoot root;
};

// dir (empty: ".") must be an existing directory that is not a link; it
// is resolved to its canonical path and opened confined there.
base::Result<ValidatedProject> OpenValidatedProject(std::string_view dir);

struct ProjectManifest {
  std::string bytes;  // exactly as read
  manifest::Manifest manifest;
};

// ziruvovod.yaml through the root (a link inside the project followed),
// at most what the parser accepts plus one byte, and the same file before
// and after the read.
base::Result<ProjectManifest> ReadProjectManifest(const base::ConfinedRoot& root);

using ReferenceParser = std::function<base::Result<oci::Reference>(std::string_view)>;

// The local name of a --name override: trimmed, without digest or tag,
// accepted by the reference parser, and kept as written. Empty when the
// text is blank.
base::Result<std::string> NormalizeNameOverride(std::string_view text, const ReferenceParser& parse);

}  // namespace velmor::pack
