// One task subcommand's hold on its task: the store opened, the task's
// try-lock held until the command ends, the task loaded and checked to
// belong to the command's service and profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cmd/settled.h"
#include "managed/identity.h"
#include "managed/result.h"
#include "managed/store.h"
#include "managed/task.h"
#include "publock/publock.h"

namespace velmor::cmd {

struct taskSession {
  cli::Command& cmd;
  // The subcommand's name: "submit", "status", ...
  std::string name;
  std::shared_ptr<const Settled> settled;
  managed::Store store;
  publock::Lock lock;
  managed::Task task;
  // The task's account as its file holds it; the identity check binds the
  // task in memory, and the next save records it.
  std::string loaded_account_id;

  // The account of the task's stored credential, checked with the service
  // unless it is an installation capability token.
  base::Result<managed::AccountIdentity> identity() const;
  // Prints result through the finishing pass every task result takes.
  base::Status print(managed::TaskResult result) const;
};

// The prologue of every subcommand, in order: open the store (refused
// while an onboarding reset runs), take the task's try-lock (a second
// command on the task fails at once), load the task, and refuse a task of
// another service or profile.
base::Result<std::unique_ptr<taskSession>> openTaskSession(cli::Command& cmd, std::string_view handle);

}  // namespace velmor::cmd
