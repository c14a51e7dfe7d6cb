// The two builders behind the project build, each run under the project
// lock with the project and its build-state directory open.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "pack/create.h"
#include "pack/project.h"
#include "projectbuild/environment.h"

namespace velmor::projectbuild {

inline constexpr std::string_view kNoRunner = "build process dependency is required";

struct BuildTarget {
  const pack::ValidatedProject& project;
  const base::ConfinedRoot& state;
  // The captured environment without our credentials.
  std::vector<std::string> env;
};

// npm in a staging copy that keeps node_modules and its dependency links.
base::Status LocalBuild(const base::Context& ctx, const pack::BuildOptions& options, const BuildEnvironment& tools,
                        const BuildTarget& target);

// The container build in a staging copy without node_modules or links.
base::Status ContainerBuild(const base::Context& ctx, const pack::BuildOptions& options,
                            const BuildEnvironment& tools, const BuildTarget& target);

// Checks that the node the build's children find first on childEnv's
// PATH (npm's directory first) is Node 22.
base::Status ValidateNodeRuntime(const base::Context& ctx, const BuildEnvironment& tools,
                                 const std::vector<std::string>& childEnv);

}  // namespace velmor::projectbuild
