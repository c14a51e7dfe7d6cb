// Packing a project: the options packing and the pre-flight share, the
// build request handed to the project build, and Create, which writes the
// layer to a temporary file and returns the package around it.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "oci/manifest.h"
#include "pack/artifact.h"
#include "pack/config.h"
#include "pack/project.h"

namespace velmor::pack {

// The project lock of a build, kept by packing once the build returns so
// that no other build of the project replaces dist/ while packing reads
// it. A build given a slot that already holds its project's lock works
// under that lock (a lock is not re-entrant: taking it again would wait
// on ourselves); otherwise it leaves the lock it took here.
struct BuildLockSlot {
  std::string name;  // which lock: the build-state root, a NUL, the lock's name
  std::shared_ptr<void> lock;
};

struct BuildOptions {
  std::string Dir;
  std::string Builder;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  bool Strict = false;
  bool AllowStaleDist = false;
  std::string BuildStateDir;
  BuildLockSlot* Lock = nullptr;  // null: the lock ends with the build
};

using BuildFunc = std::function<base::Status(const base::Context&, const BuildOptions&)>;

struct Options {
  std::string Dir;           // empty: "."
  std::string NameOverride;  // --name
  bool Build = false;
  std::string Builder;  // "", "local" or "docker"
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  ReferenceParser ParseReference;  // checks a name override only
  BuildFunc BuildProject;
};

// The config blob's byte form: compact, fields in their fixed order, the
// empty optional ones left out.
std::string EncodeArtifactConfig(const ArtifactConfig& config);

// The nine annotations of a package's image manifest.
oci::Annotations PackageAnnotations(const ArtifactConfig& config);

// Packs the project. The caller owns the result and must Close it on
// every path; a failure leaves no temporary file.
base::Result<Artifact> Create(const base::Context& ctx, const Options& options);

}  // namespace velmor::pack
