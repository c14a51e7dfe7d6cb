/*
 * Supplies the process's steady clock, on which loop time and real time are the same.
 */
#include "sessionwatch/loop_clock.h"

namespace velmor::sessionwatch {
namespace loop_clock_cpp {

class steadyClock : public LoopClock {
 public:
  TimePoint Now() override { return base::Clock::now(); }
  // No conversion is needed, so the loop may block right up to the timer itself.
  std::optional<base::Clock::time_point> BlockUntil(TimePoint at) override { return at; }
  std::shared_ptr<void> OnMove(std::function<void()>) override { return nullptr; }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

}  // namespace loop_clock_cpp

std::shared_ptr<LoopClock> SteadyLoopClock() {
  static const auto clock = std::make_shared<loop_clock_cpp::steadyClock>();
  return clock;
}

}  // namespace velmor::sessionwatch
