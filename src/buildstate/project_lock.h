// The one cross-process exclusion of builds: a named lock per project in
// the build-state root. Its name is shared with side-by-side runtimes of
// other releases and must stay byte for byte the same.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "publock/publock.h"

namespace velmor::buildstate {

// "project-build", a NUL byte, then the canonical project path. The NUL
// is part of the name: never pass it through a C string.
std::string ProjectLockName(std::string_view canonical_project);

// Takes the project's lock exclusively in the build-state root, waiting
// while another build of the project holds it; the wait ends with the
// context. Released by the lock's Close or destruction.
base::Result<publock::Lock> LockProject(const base::Context& ctx, const std::string& root,
                                        std::string_view canonical_project);

}  // namespace velmor::buildstate
