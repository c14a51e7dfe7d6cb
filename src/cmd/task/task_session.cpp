/*
 * Builds the session a task subcommand runs in, and gives it a way to check its account and to
 * print results. Settings lead to the store, the store to the lock, and the lock to the task; a
 * failure at one step returns before the next. The lock is taken before the load, so the task is
 * read while it is held. Both then move into the session, which keeps them together for the rest
 * of the command.
 */
#include "cmd/task/task_session.h"

#include <chrono>

#include "application/application.h"
#include "cmd/root.h"
#include "managed/result_output.h"
#include "managed/store_open.h"

namespace velmor::cmd {
namespace task_session {
namespace {

// An empty function is returned when no clock was injected, so the store's now may be unset. The
// closure holds its own shared pointer, which keeps the clock alive as long as the store uses it.
std::function<base::Time()> clockOf(const Settled& settled) {
  std::shared_ptr<application::Clock> clock = settled.app.Dependencies().Clock;
  if (!clock) return {};
  return [clock] { return application::WallNow(*clock); };
}

}  // namespace
}  // namespace task_session

base::Result<managed::AccountIdentity> taskSession::identity() const {
  return managed::ManagedIdentity(cmd.Context(), storedCredentials(settled->app.Dependencies()), task);
}

base::Status taskSession::print(managed::TaskResult result) const {
  managed::OutputCall call{
      .command = name, .ctx = cmd.Context(), .env = settled->env, .store = store, .out = cmd.OutOrStdout()};
  return managed::OutputManaged(call, task, std::move(result));
}

base::Result<std::unique_ptr<taskSession>> openTaskSession(cli::Command& cmd, std::string_view handle) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  VELMOR_ASSIGN(std::string root, managed::OpenStore(settled->env));
  managed::Store store{.root = root, .now = task_session::clockOf(*settled)};
  auto lock = store.Lock(handle);
  if (!lock) {
    // Only a busy lock gets the advice to retry; other lock failures pass through with their own
    // error.
    if (!publock::Busy(lock.error())) return base::Fail(lock.error());
    return base::Fail(base::Error::Wrapf(
        lock.error(), "task " + std::string(handle) + " is in use by another command; retry after it finishes"));
  }
  // Hook events (every tool call) and status polls mostly change nothing,
  // and a submission replaces the journaled diff: their task is read
  // without it, as only a send needs it, and the engine reads it back
  // before it sends.
  const bool light = cmd.Name() == "hook" || cmd.Name() == "status" || cmd.Name() == "submit";
  VELMOR_ASSIGN(managed::Task task, light ? store.LoadWithoutJournal(handle) : store.Load(handle));
  if (task.api != settled->apiURL || task.profile != settled->profile) {
    return base::Fail("task service or profile mismatch");
  }
  // Copied before the task is moved: the initializers below run in order, so task would already be
  // moved from when loaded_account_id is set.
  std::string account = task.account_id;
  return std::make_unique<taskSession>(taskSession{.cmd = cmd,
                                                   .name = cmd.Name(),
                                                   .settled = std::move(settled),
                                                   .store = std::move(store),
                                                   .lock = std::move(*lock),
                                                   .task = std::move(task),
                                                   .loaded_account_id = std::move(account)});
}

}  // namespace velmor::cmd
