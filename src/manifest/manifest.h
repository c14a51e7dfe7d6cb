// The ziruvovod.yaml manifest: its record, the strict reader, the rule set
// every package must pass, the runtime version constraint and the
// project-name rule of new projects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::manifest {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct Use {
  std::string Name;
  std::string Version;
  std::string Path;
  bool operator==(const Use&) const = default;
};

struct Triggers {
  bool Manual = false;
  std::vector<std::string> FilesChanged;
  bool operator==(const Triggers&) const = default;
};

struct Detection {
  std::string Scope;
  std::vector<std::string> Files;
  std::vector<std::string> RepositoryFiles;
  std::vector<std::string> ChangeTypes;
  std::string Entrypoint;
  bool operator==(const Detection&) const = default;
};

struct Runtime {
  std::string Name;
  std::string Image;
  std::string Version;
  std::vector<std::string> Command;
  bool operator==(const Runtime&) const = default;
};

struct FilesystemPermissions {
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  bool operator==(const FilesystemPermissions&) const = default;
};

struct EnvironmentPermissions {
  std::vector<std::string> Allow;
  bool operator==(const EnvironmentPermissions&) const = default;
};

struct Permissions {
  FilesystemPermissions Filesystem;
  std::optional<bool> Network;  // absent is not false
  bool Model = false;
  EnvironmentPermissions Environment;
  std::string Enforcement;
  bool operator==(const Permissions&) const = default;
};

struct Findings {
  std::string Format;
  bool operator==(const Findings&) const = default;
};

struct Manifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<Use> Uses;
  std::vector<std::string> Requires;
  manifest::Triggers Triggers;
  manifest::Detection Detection;
  manifest::Runtime Runtime;
  manifest::Permissions Permissions;
  manifest::Findings Findings;

  // The first rule the manifest breaks.
  base::Status Validate() const;
  // Validate, then a node runtime needs package.json in dir.
  base::Status ValidateProject(const std::string& dir) const;

  bool operator==(const Manifest&) const = default;
};

// Reads one ziruvovod.yaml strictly and validates it; runtime.image comes
// back in canonical form. On error nothing is returned.
base::Result<Manifest> Parse(std::string_view data);

// A runtime version constraint: alternatives of comparisons that must all
// hold. Only whether a text is accepted matters to the system.
struct Constraint {
  std::vector<std::vector<std::string>> Alternatives;
};
base::Result<Constraint> RuntimeConstraint(std::string_view text);

// Whether name can be the npm package name of a new project.
base::Status ValidateProjectName(std::string_view name);

// The full reference of a runtime image, familiar names normalised and
// "latest" added when neither tag nor digest is given.
base::Result<std::string> CanonicalRuntimeImage(std::string_view image);

// Lexical cleaning of a slash-separated path: repeated "/" collapsed, "."
// elements dropped, ".." removing the element before it, no trailing "/";
// empty becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace velmor::manifest
