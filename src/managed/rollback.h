// Moving a skill wrapper's release selection back to the release it had
// before, for the tasks prepared after; the task asking keeps its own.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "managed/task.h"

namespace velmor::managed {

// "release-" and the digest of the wrapper's path: the store's named lock
// under which a wrapper's selection is read and written (TryLock).
std::string ReleaseLockName(std::string_view wrapper_path);

// Under the wrapper's "release-" lock (never waited for): refuses a pinned
// policy, a task not on the current selection, a selection without a
// previous release and a previous release that is not installed and
// intact under the task's runtime home; otherwise rejects the selected
// version and selects the previous one.
base::Status RollbackManaged(const std::string& store_root, const Task& task, const base::Environment& env);

}  // namespace velmor::managed
