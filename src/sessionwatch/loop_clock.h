// The watcher's clock: every timer of the loop (idle, linger, drain,
// debounce, rescan) is a time on it, and the loop blocks in real time only
// as long as the clock says. The process runs on the steady clock; tests
// drive one by hand (a driven clock wakes the loop whenever it moves, and
// lets it block until then).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sessionwatch {

class LoopClock {
 public:
  using TimePoint = base::Clock::time_point;

  virtual ~LoopClock() = default;
  virtual TimePoint Now() = 0;
  // The real time until which the loop may block before `at` can have
  // come on this clock; nullopt: until the clock wakes it.
  virtual std::optional<base::Clock::time_point> BlockUntil(TimePoint at) = 0;
  // Calls wake, from any thread, whenever the clock moves, for as long as
  // the returned handle lives. A real clock never calls it.
  virtual std::shared_ptr<void> OnMove(std::function<void()> wake) = 0;
  // Waits d on this clock, or fails with the context's error.
  virtual base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The process's clock: the steady clock.
std::shared_ptr<LoopClock> SteadyLoopClock();

}  // namespace velmor::sessionwatch
