/*
 * Sets a flag once and wakes the waiters; the flag changes under the mutex, so none can miss it
 * between checking and sleeping.
 */
#include "sessionwatch/signal.h"

#include "sessionwatch/context_wait.h"

namespace velmor::sessionwatch {

bool Signal::Raise() {
  std::lock_guard lk(mu_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.notify_all();
  return true;
}

base::Status Signal::Wait(const base::Context& ctx) const {
  auto wake = NotifyOnCancel(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  return WaitUntil(ctx, cv_, lk, [this] { return Raised(); });
}

}  // namespace velmor::sessionwatch
