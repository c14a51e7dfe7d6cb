// Waiting on a condition variable until a condition holds or a context
// ends: the hand-offs between the watcher's loop, its jobs and its
// connection handlers all wait this way.
//
//   auto wake = NotifyOnCancel(ctx, mu_, cv_);  // before mu_ is taken
//   std::unique_lock lk(mu_);
//   VELMOR_TRY(WaitUntil(ctx, cv_, lk, [&] { return ready_; }));
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sessionwatch {

// Wakes cv's waiters when ctx is cancelled, for as long as the result
// lives. Taken before mu is locked: an ended context runs it at once.
inline base::Context::Registration NotifyOnCancel(const base::Context& ctx, std::mutex& mu,
                                                  std::condition_variable& cv) {
  return ctx.OnCancel([&mu, &cv] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
}

// Waits, with lk held on cv's mutex, until done() (Ok) or until ctx ends
// (its error), whichever is seen first.
template <class Done>
base::Status WaitUntil(const base::Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                       Done done) {
  while (!done()) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto d = ctx.Deadline()) {
      cv.wait_until(lk, *d);
    } else {
      cv.wait(lk);
    }
  }
  return base::Ok();
}

}  // namespace velmor::sessionwatch
