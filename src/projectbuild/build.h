// The project build: rebuilds a project's dist/ from source before it is
// packed, in a private copy of the project, with the local npm or a fixed
// two-stage container build, and publishes the result crash-safely. Builds
// of one project exclude each other through its lock in the build-state
// root.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pack/create.h"
#include "projectbuild/environment.h"

namespace velmor::projectbuild {

// The nine-line build file of the container build: the base image pinned
// by digest, exactly what the lock file pins, the project's own build
// script, and nothing but /dist in the result.
std::string ContainerBuildFile();

// Builds the project of options. Success: nothing to build (no
// package.json or no build script), a build skipped by the stale-dist
// policy, or a fresh dist/ published. The lock is left in options.Lock
// when given.
base::Status BuildProjectWithEnvironment(const base::Context& ctx, const pack::BuildOptions& options,
                                         const BuildEnvironment& env);

}  // namespace velmor::projectbuild
