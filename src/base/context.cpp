#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  bool canceled = false;
  int event_fd = -1;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback that Cancel is running right now, and on which thread:
  // unregistering it from elsewhere waits for it to return.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the parent's registration alive for as long as this state lives.
  std::unique_ptr<Registration> parent_link;

  ~CancelState() {
    if (event_fd >= 0) ::close(event_fd);
  }

  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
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
  c.cancel_ = state;
  if (parent.cancel_) {
    std::weak_ptr<CancelState> weak = state;
    state->parent_link = std::make_unique<Registration>(parent.OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    }));
  }
  std::weak_ptr<CancelState> weak = state;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return {c, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::Err() const {
  if (cancel_) {
    std::lock_guard lock(cancel_->mu);
    if (cancel_->canceled) return ErrCanceled();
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
  auto until = Clock::now() + d;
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
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->canceled; });
  if (cancel_->canceled) return Fail(ErrCanceled());
  if (capped && Clock::now() >= until) return Fail(ErrDeadlineExceeded());
  return Ok();
}

int Context::CancelFd() const {
  if (!cancel_) return -1;
  std::lock_guard lock(cancel_->mu);
  if (cancel_->event_fd < 0) {
    cancel_->event_fd = ::eventfd(cancel_->canceled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return cancel_->event_fd;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!cancel_) return r;
  bool already = false;
  uint64_t id = cancel_->Add(fn, &already);
  if (already) {
    fn();
    return r;
  }
  r.impl_ = std::make_unique<Registration::Impl>();
  r.impl_->state = cancel_;
  r.impl_->id = id;
  return r;
}

}  // namespace velmor::base
