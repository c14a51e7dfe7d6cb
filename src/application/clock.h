// The application's clock: a time source and one-shot timers, both
// replaceable so that tests can drive the waits of commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "application/application.h"

namespace velmor::application::dependencies {

class Clock : public application::Clock {
 public:
  std::function<TimePoint()> NowFunc;
  std::function<std::shared_ptr<Timer>(std::chrono::nanoseconds)> TimerFunc;

  // "clock functions required" unless both functions are set.
  base::Status Validate() const;
  // The zero time point without NowFunc.
  TimePoint Now() override;
  // Null without TimerFunc.
  std::shared_ptr<Timer> NewTimer(std::chrono::nanoseconds d) override;
};

// A platform timer started at construction, measured on the monotonic
// clock; Reset starts it again.
class timer : public Timer {
 public:
  explicit timer(std::chrono::nanoseconds d);

  base::Result<TimePoint> Wait(const base::Context& ctx) override;
  bool Stop() override;
  // Re-arms the timer; true when it had been active.
  bool Reset(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point deadline_;
  bool active_ = true;
};

// The clock the pre-run gives commands: the system clock and timer.
std::shared_ptr<Clock> SystemClock();

}  // namespace velmor::application::dependencies
