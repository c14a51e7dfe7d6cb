// A one-shot signal: raised once, read by any thread without blocking,
// waited for by those that can wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sessionwatch {

class Signal {
 public:
  // True the first time only.
  bool Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // Waits until the signal is raised (Ok) or the context ends (its error).
  base::Status Wait(const base::Context& ctx) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace velmor::sessionwatch
