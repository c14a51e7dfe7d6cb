#include "base/task_group.h"

#include <optional>
#include <system_error>
#include <utility>

namespace velmor::base {

TaskGroup::TaskGroup(const Context& parent, size_t limit) : limit_(limit) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Cancel();
  // An owner that wants the tasks' failures calls Wait itself.
  (void)Wait();
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::reapLocked(std::unique_lock<std::mutex>&) {
  // An ended task has let go of the lock and has only its return left.
  for (auto it : ended_) {
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

Status TaskGroup::Spawn(Task task) {
  // The wait for a slot ends with the context: registered before the lock
  // is taken (the callback takes it, and may run at once) and dropped after
  // it is released (dropping waits for a callback running elsewhere).
  std::optional<Context::Registration> wake;
  if (limit_ > 0) {
    wake.emplace(ctx_.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }));
  }
  std::unique_lock lock(mu_);
  reapLocked(lock);
  while (limit_ > 0 && running_ >= limit_ && !ctx_.Done()) {
    if (auto deadline = ctx_.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  if (Error e = ctx_.Err()) {
    lock.unlock();
    return Fail(e);
  }
  auto slot = threads_.emplace(threads_.end());
  try {
    *slot = std::thread([this, slot, ctx = ctx_, task = std::move(task)] {
      Status done = task(ctx);
      std::lock_guard l(mu_);
      if (!done && !first_) first_ = done.error();
      --running_;
      ended_.push_back(slot);
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    threads_.erase(slot);
    lock.unlock();
    return Fail(Error::Errno("start task", e.code().value()));
  }
  ++running_;  // before the task can end: it needs the lock to count itself out
  lock.unlock();
  return Ok();
}

Status TaskGroup::Spawn(std::function<void()> work) {
  return Spawn([work = std::move(work)](const Context&) {
    work();
    return Ok();
  });
}

Status TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  reapLocked(lock);
  if (first_) return Fail(first_);
  return Ok();
}

}  // namespace velmor::base
