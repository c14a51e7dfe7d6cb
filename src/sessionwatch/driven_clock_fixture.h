// A loop clock the test moves by hand: the watcher's timers fire and the
// review jobs' waits end only when the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sessionwatch/context_wait.h"
#include "sessionwatch/loop_clock.h"

namespace velmor::sessionwatch::drivenclock {

class DrivenClock : public LoopClock, public std::enable_shared_from_this<DrivenClock> {
 public:
  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::optional<base::Clock::time_point> BlockUntil(TimePoint) override { return std::nullopt; }
  std::shared_ptr<void> OnMove(std::function<void()> wake) override {
    std::lock_guard lk(mu_);
    int id = nextID_++;
    wakes_[id] = std::move(wake);
    auto self = shared_from_this();
    return std::shared_ptr<void>(nullptr, [self, id](void*) {
      // Not while Advance calls the wakes: the owner may go right after.
      std::lock_guard calling(self->callMu_);
      std::lock_guard inner(self->mu_);
      self->wakes_.erase(id);
    });
  }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    auto wake = NotifyOnCancel(ctx, mu_, cv_);
    std::unique_lock lk(mu_);
    TimePoint until = now_ + std::chrono::duration_cast<base::Clock::duration>(d);
    ++sleepers_;
    cv_.notify_all();
    base::Status st = WaitUntil(ctx, cv_, lk, [&] { return now_ >= until; });
    --sleepers_;
    cv_.notify_all();
    return st;
  }

  // Moves the clock and wakes every loop and sleeper.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard calling(callMu_);
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lk(mu_);
      now_ += std::chrono::duration_cast<base::Clock::duration>(d);
      cv_.notify_all();
      for (auto& [_, wake] : wakes_) wakes.push_back(wake);
    }
    // Outside the lock: a wake may read the clock.
    for (auto& wake : wakes) wake();
  }

  // Waits (in real time, at most `limit`) until n waits on the clock are
  // under way; whether they were.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
  }
  int Sleepers() {
    std::lock_guard lk(mu_);
    return sleepers_;
  }

 private:
  std::mutex callMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = base::Clock::time_point{} + std::chrono::hours(1000);
  std::map<int, std::function<void()>> wakes_;
  int nextID_ = 0;
  int sleepers_ = 0;
};

}  // namespace velmor::sessionwatch::drivenclock
