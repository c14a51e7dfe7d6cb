// Threads with an owner. A TaskGroup starts each task on a thread of its
// own with the group's context, optionally holds the number running to a
// bound, and at scope exit cancels that context and joins every task: no
// task outlives the scope whose values it reads.
//
//   TaskGroup tasks(ctx, 4);
//   for (auto& job : jobs) VELMOR_TRY(tasks.Spawn([&job](const Context& c) { return job.Run(c); }));
//   VELMOR_TRY(tasks.Wait());  // the first failure, once all have ended
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::base {

class TaskGroup {
 public:
  // A task must not throw; it ends when the context it is given ends, or
  // it holds the group's end up for as long as it runs.
  using Task = std::function<Status(const Context&)>;

  // Tasks run with a child of parent. limit bounds how many run at once
  // (0: no bound).
  explicit TaskGroup(const Context& parent, size_t limit = 0);
  // Cancels the tasks' context and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task once fewer than the limit run, waiting for a slot for as
  // long as the group's context lives. Fails, without running the task,
  // with the context's error, or when the system has no thread to give
  // (then the caller may do the work itself).
  Status Spawn(Task task);
  // As Spawn, for work that neither fails nor waits: it reports through
  // what it captures.
  Status Spawn(std::function<void()> work);

  // Waits until every task started has ended; the first failure a task
  // returned (in the order they ended), or success.
  Status Wait();

  // Cancels the tasks' context, so that their waits end; Wait or the end
  // of the scope still joins them.
  void Cancel();

  // The context the tasks get.
  const Context& context() const { return ctx_; }

 private:
  // Joins the threads that have ended; called with mu_ held.
  void reapLocked(std::unique_lock<std::mutex>& lock);

  Context ctx_;
  Context::CancelFunc cancel_;
  const size_t limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  Error first_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
};

}  // namespace velmor::base
