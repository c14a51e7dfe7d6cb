/*
 * Provides the system clock and a one-shot timer that is waited on by sleeping rather than by a
 * thread of its own. Stop and Reset only change the deadline and the active flag under the mutex;
 * Wait copies both, sleeps without the lock and looks again. A change therefore reaches a waiting
 * thread when its current slice of at most 250 ms ends.
 */
#include "application/clock.h"

namespace velmor::application::dependencies {

base::Status Clock::Validate() const {
  if (!NowFunc || !TimerFunc) return base::Fail("clock functions required");
  return base::Ok();
}

TimePoint Clock::Now() { return NowFunc ? NowFunc() : TimePoint{}; }

std::shared_ptr<Timer> Clock::NewTimer(std::chrono::nanoseconds d) { return TimerFunc ? TimerFunc(d) : nullptr; }

timer::timer(std::chrono::nanoseconds d) : deadline_(std::chrono::steady_clock::now() + d) {}

base::Result<TimePoint> timer::Wait(const base::Context& ctx) {
  for (;;) {
    std::chrono::steady_clock::time_point deadline;
    bool active = false;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
      active = active_;
    }
    auto now = std::chrono::steady_clock::now();
    if (active && now >= deadline) {
      // The lock was released after the copy, so Stop or Reset may have come in between. Without
      // this second check a timer just set to a later deadline would fire at once.
      std::lock_guard lock(mu_);
      // Firing consumes the timer, as receiving from its channel would.
      if (active_ && deadline_ == deadline) {
        active_ = false;
        return std::chrono::system_clock::now();
      }
      continue;
    }
    // A stopped timer never fires: only the context can end the wait.
    // Waiting in slices notices a Reset made meanwhile by another thread.
    auto slice = active ? std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(250))
                        : std::chrono::steady_clock::duration(std::chrono::milliseconds(250));
    if (auto slept = ctx.Sleep(slice); !slept) return base::Fail(slept.error());
  }
}

bool timer::Stop() {
  std::lock_guard lock(mu_);
  // False once the deadline has passed, even if no Wait has consumed the firing; a later Wait then
  // no longer fires.
  bool was = active_ && std::chrono::steady_clock::now() < deadline_;
  active_ = false;
  return was;
}

bool timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  bool was = active_ && std::chrono::steady_clock::now() < deadline_;
  active_ = true;
  deadline_ = std::chrono::steady_clock::now() + d;
  return was;
}

std::shared_ptr<Clock> SystemClock() {
  auto c = std::make_shared<Clock>();
  c->NowFunc = [] { return std::chrono::system_clock::now(); };
  c->TimerFunc = [](std::chrono::nanoseconds d) -> std::shared_ptr<Timer> { return std::make_shared<timer>(d); };
  return c;
}

}  // namespace velmor::application::dependencies
