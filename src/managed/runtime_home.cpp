/*
 * Picks the directory that holds a task's releases, preferring the one recorded in the task to the
 * environment.
 */
#include "managed/runtime_home.h"

#include <sys/stat.h>

#include "base/files.h"
#include "paths/paths.h"

namespace velmor::managed {

base::Result<std::string> ManagedRuntimeHome(const base::Environment& env) {
  std::string value = env.Get("VELMOR_RUNTIME_HOME");
  if (value.empty()) return paths::HomeDir(env);
  if (!value.starts_with('/')) return base::Fail("VELMOR_RUNTIME_HOME must be absolute");
  // Cleaning also drops a trailing slash, with which Lstat would follow a link instead of seeing
  // it.
  std::string home = paths::Clean(value);
  VELMOR_TRY(base::MkdirAll(home, 0700));
  VELMOR_ASSIGN(struct stat st, base::Lstat(home));
  if (!S_ISDIR(st.st_mode)) return base::Fail("runtime root must be a regular directory");
  return home;
}

base::Result<std::string> TaskRuntimeHome(const Task& task, const base::Environment& env) {
  // A recorded home wins even if the environment has changed since.
  if (task.runtime_home.empty()) return ManagedRuntimeHome(env);
  if (!task.runtime_home.starts_with('/')) return base::Fail("task runtime root must be absolute");
  return task.runtime_home;
}

}  // namespace velmor::managed
