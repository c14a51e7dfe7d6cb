// A hand-off from other threads to the watcher's loop. Senders wait: until
// the loop has taken their item (no buffer), or until there is room (a
// buffer), or until their context ends, in which case an item not yet
// taken is withdrawn. The loop never waits here: it is woken through
// `notify` (its poller's Wake) and takes what is there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "sessionwatch/context_wait.h"

namespace velmor::sessionwatch {

template <class T>
class Handoff {
 public:
  // capacity 0: each Send waits until its item is taken.
  explicit Handoff(size_t capacity, std::function<void()> notify = {})
      : capacity_(capacity), notify_(std::move(notify)) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Set before any Send (the loop's poller exists only once it runs).
  void SetNotify(std::function<void()> notify) {
    std::lock_guard lk(mu_);
    notify_ = std::move(notify);
  }

  // True once the item is taken (no buffer) or queued (a buffer); false
  // when ctx ended first and the item was not handed over.
  bool Send(const base::Context& ctx, T item) {
    auto wake = NotifyOnCancel(ctx, mu_, cv_);
    std::unique_lock lk(mu_);
    if (capacity_ > 0) {
      if (!WaitUntil(ctx, cv_, lk, [&] { return queue_.size() < capacity_; })) return false;
      queue_.emplace_back(next_++, std::move(item));
      wakeLoop();
      return true;
    }
    if (ctx.Done()) return false;
    uint64_t ticket = next_++;
    queue_.emplace_back(ticket, std::move(item));
    wakeLoop();
    if (!WaitUntil(ctx, cv_, lk, [&] { return !queued(ticket); })) {
      withdraw(ticket);
      return false;
    }
    return true;
  }

  // The loop's side: the oldest item, if any.
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front().second);
    queue_.pop_front();
    cv_.notify_all();
    return item;
  }

  bool Empty() const {
    std::lock_guard lk(mu_);
    return queue_.empty();
  }

 private:
  void wakeLoop() {
    if (notify_) notify_();
  }
  bool queued(uint64_t ticket) const {
    for (const auto& [t, _] : queue_) {
      if (t == ticket) return true;
    }
    return false;
  }
  void withdraw(uint64_t ticket) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first == ticket) {
        queue_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  std::function<void()> notify_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, T>> queue_;
  uint64_t next_ = 0;
};

}  // namespace velmor::sessionwatch
