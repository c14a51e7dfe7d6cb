#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/saturating_time.h"

namespace velmor::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it by Err.
  std::atomic<bool> canceled{false};
  int event_fd = -1;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback that Cancel is running right now, and on which thread:
  // unregistering it from elsewhere waits for it to return.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Set where cancelling cannot happen (see WithFlag); counts as cancelled.
  const std::atomic<bool>* tripped = nullptr;
  std::function<void(const CancelFunc&)> watch;
  // Nothing reaches a waiter until the first wait arms the state: only
  // then is it linked to its parent (whose end then cancels it) and is
  // `watch` run. Err needs no link: it asks the ancestors.
  bool armed = false;
  std::shared_ptr<CancelState> parent;
  // Keeps the parent's registration alive for as long as this state lives.
  std::unique_ptr<Registration> parent_link;

  ~CancelState() {
    if (event_fd >= 0) ::close(event_fd);
  }

  CancelFunc Canceller() {
    std::weak_ptr<CancelState> weak = weak_from_this();
    return [weak] {
      if (auto s = weak.lock()) s->Cancel();
    };
  }

  bool Ended() const {
    return canceled.load(std::memory_order_acquire) || (tripped && tripped->load(std::memory_order_acquire));
  }

  // Called before every wait. A second waiter may pass before the first
  // has linked: linking cancels this state at once if the parent has
  // ended meanwhile, which wakes that waiter.
  void Arm() {
    {
      std::lock_guard lock(mu);
      if (armed) return;
      armed = true;
    }
    if (parent) {
      auto link = std::make_unique<Registration>(Register(parent, Canceller()));
      std::lock_guard lock(mu);
      parent_link = std::move(link);
    }
    if (watch) watch(Canceller());
  }

  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (canceled.load(std::memory_order_relaxed)) return;
      canceled.store(true, std::memory_order_release);
      run.swap(callbacks);
      if (event_fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : run) {
      {
        std::lock_guard lock(mu);
        running_id = id;
        running_thread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  uint64_t Add(std::function<void()> fn, bool* already) {
    std::lock_guard lock(mu);
    if (canceled) {
      *already = true;
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  // After Remove returns, the callback is neither pending nor running
  // (unless the caller is the callback itself), so what it uses may go.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    std::erase_if(callbacks, [id](const auto& c) { return c.first == id; });
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

// Unregisters on destruction, so that a Registration replaced by move
// assignment lets go of its callback too.
struct Context::Registration::Impl {
  std::weak_ptr<CancelState> state;
  uint64_t id = 0;
  ~Impl() {
    if (auto s = state.lock()) s->Remove(id);
  }
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&&) noexcept = default;
Context::Registration::~Registration() = default;

Context Context::Background() { return Context(); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  Context c = parent;
  auto state = std::make_shared<CancelState>();
  state->parent = parent.cancel_;
  c.cancel_ = state;
  return {c, state->Canceller()};
}

std::pair<Context, Context::CancelFunc> Context::WithFlag(const Context& parent, const std::atomic<bool>& tripped,
                                                          std::function<void(const CancelFunc&)> watch) {
  auto [c, cancel] = WithCancel(parent);
  c.cancel_->tripped = &tripped;
  c.cancel_->watch = std::move(watch);
  return {c, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return {c, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Error Context::Err() const {
  for (const CancelState* s = cancel_.get(); s != nullptr; s = s->parent.get()) {
    if (s->Ended()) return ErrCanceled();
  }
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return {};
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Status Context::Sleep(Clock::duration d) const {
  auto until = SaturatingAdd(Clock::now(), d);
  bool capped = false;
  if (deadline_ && *deadline_ <= until) {
    until = *deadline_;
    capped = true;
  }
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    if (capped) return Fail(ErrDeadlineExceeded());
    return Ok();
  }
  cancel_->Arm();
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->canceled.load(); });
  if (cancel_->canceled) return Fail(ErrCanceled());
  if (capped && Clock::now() >= until) return Fail(ErrDeadlineExceeded());
  return Ok();
}

int Context::CancelFd() const {
  if (!cancel_) return -1;
  cancel_->Arm();
  std::lock_guard lock(cancel_->mu);
  if (cancel_->event_fd < 0) {
    cancel_->event_fd = ::eventfd(cancel_->canceled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return cancel_->event_fd;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  return Register(cancel_, std::move(fn));
}

Context::Registration Context::Register(const std::shared_ptr<CancelState>& state, std::function<void()> fn) {
  Registration r;
  state->Arm();
  bool already = false;
  uint64_t id = state->Add(fn, &already);
  if (already) {
    fn();
    return r;
  }
  r.impl_ = std::make_unique<Registration::Impl>();
  r.impl_->state = state;
  r.impl_->id = id;
  return r;
}

}  // namespace velmor::base
