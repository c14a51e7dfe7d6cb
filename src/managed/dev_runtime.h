// Development runtimes: a development build talking to a loopback or
// tunnelled service runs its managed tasks (release "dev") itself, and
// hooks run a staged copy of it that a rebuild never replaces.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "managed/task.h"

namespace velmor::managed {

// "dev": the release of a task bound to the development runtime.
inline constexpr std::string_view kDevRelease = "dev";

// Whether a task's release may become a path element: a stable release
// version or "dev". Anything else makes the task an invalid record.
bool ValidTaskRelease(std::string_view release);

// Whether the development runtime applies: VELMOR_DEV_CLI=1, a "dev"
// build, the "local-dev" profile and an API URL ending in "/api" that is
// https under the tunnelling domain or http to a loopback address.
bool DevelopmentRuntime(const base::Environment& env, std::string_view api, std::string_view profile);
// The same with the build's version given (tests).
bool DevelopmentRuntimeFor(const base::Environment& env, std::string_view build_version, std::string_view api,
                           std::string_view profile);

// The executable that runs the task's steps: the release under the task's
// runtime home, or the running program for a development task. A release
// that is neither stable nor "dev" is ErrInvalidRecord.
base::Result<std::string> TaskBinary(const Task& task, const base::Environment& env);

// Copies the executable at source to
// <store_root>/development/<sha256>/<base name> (0700) unless an identical
// copy is there, and returns that path.
base::Result<std::string> StageDevelopmentBinary(const std::string& source, const std::string& store_root);

}  // namespace velmor::managed
