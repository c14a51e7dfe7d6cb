#include "sessionwatch/signal.h"

namespace velmor::sessionwatch {

bool Signal::Raise() {
  std::lock_guard lk(mu_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.notify_all();
  return true;
}

base::Status Signal::Wait(const base::Context& ctx) const {
  // Registered before the lock is taken: an ended context runs it at once.
  auto onCancel = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (!Raised()) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto d = ctx.Deadline()) {
      cv_.wait_until(lk, *d);
    } else {
      cv_.wait(lk);
    }
  }
  return base::Ok();
}

}  // namespace velmor::sessionwatch
