// The status observation: each printed state of a reportable task, sent
// to the service that only watches, numbered by a counter of the store.
// Best effort throughout: nothing here fails the command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// The protocol the status report names.
inline constexpr int64_t kManagedProtocol = 2;

// Counts one report of the task under the store's try-lock
// "observation-<handle>": the counter after this one (1 for the first).
// A busy lock fails at once.
base::Result<int64_t> CountObservation(const std::string& store_root, std::string_view handle);

// Sends the state of task to the service within 2 s when the task has a
// release other than "dev" and an account, and the stored credential of
// its service and profile is an account token. Every failure ends it
// silently.
void ReportManagedStatus(const base::Context& ctx, const std::string& store_root, std::string_view state,
                         const Task& task);

// Records state as the task's observation in store (a failure to is
// returned) and then reports it as ReportManagedStatus does.
base::Status ObserveAndReport(const base::Context& ctx, const Store& store, std::string_view state, const Task& task);

}  // namespace velmor::managed
