// The browser approval and the portable setup records as the command layer
// wires them: the application's clock and credential store, the local
// browser, and the command's own name and --wait.
#pragma once

#include "base/error.h"
#include "cli/command.h"
#include "cmd/settled.h"
#include "managed/approval.h"
#include "managed/portable.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::cmd {

// The approval's reach outside the store for a command of settled.
managed::ApprovalDeps managedApprovalDeps(const Settled& settled);
// The same for the portable records.
managed::PortableDeps managedPortableDeps(const Settled& settled);

// Runs the browser approval for task under cmd ("prepare" or "task
// login", whose --wait it reads) and prints the result. The caller holds
// the task's lock.
base::Status managedApproval(cli::Command& cmd, const Settled& settled, const managed::Store& store,
                             managed::Task& task);

}  // namespace velmor::cmd
