/*
 * Derives a project's lock name and acquires the publock lock of that name under the given root.
 */
#include "buildstate/project_lock.h"

namespace velmor::buildstate {

std::string ProjectLockName(std::string_view canonical_project) {
  std::string name("project-build");
  // Pushed as a char, because text appended from a C string would end at the NUL.
  name.push_back('\0');
  name.append(canonical_project);
  return name;
}

base::Result<publock::Lock> LockProject(const base::Context& ctx, const std::string& root,
                                        std::string_view canonical_project) {
  return publock::Acquire(ctx, root, ProjectLockName(canonical_project));
}

}  // namespace velmor::buildstate
