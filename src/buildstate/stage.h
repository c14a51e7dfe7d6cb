// The staging copy a build runs in: a private directory beside the
// project holding a copy of it without its build output, Git metadata and
// our own state, so that the build never writes into the project.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "buildstate/tree_copy.h"

namespace velmor::buildstate {

// The name prefix of staging copies in the project's parent directory.
inline constexpr std::string_view kStagingPrefix = ".ziruvovod-build-";

struct StageOptions {
  // Leave the top-level node_modules out (the container installs its own).
  bool exclude_node_modules = false;
  // Accept links below the top-level node_modules as dependency links;
  // every other link is refused.
  bool allow_dependency_links = false;
  CopyLimits limits;

  // The local build: node_modules copied with its dependency links.
  static StageOptions Local() { return {.exclude_node_modules = false, .allow_dependency_links = true}; }
  // The container build: no node_modules, no links at all.
  static StageOptions Container() { return {.exclude_node_modules = true, .allow_dependency_links = false}; }
};

// Copies the project (open at project, canonical path project_path) into
// a new staging directory in its parent and returns the staging path. The
// caller removes it (RemoveTree) when done; a failed copy removes it
// before returning.
base::Result<std::string> StageProject(const base::Context& ctx, const base::ConfinedRoot& project,
                                       const std::string& project_path, const StageOptions& options);

}  // namespace velmor::buildstate
