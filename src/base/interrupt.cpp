#include "base/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmor::base {
namespace interrupt_detail {

// All the handler touches: lock-free atomics and write(2).
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void Wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);  // a full counter is already readable
}

extern "C" void OnInterrupt(int) {
  int saved = errno;
  g_interrupted.store(true);
  if (int fd = g_wake_fd.load(); fd >= 0) Wake(fd);
  errno = saved;
}

}  // namespace interrupt_detail

using interrupt_detail::g_interrupted;
using interrupt_detail::g_wake_fd;

struct InterruptScope::Watcher {
  std::mutex mu;
  bool started = false;
  bool closed = false;
  std::atomic<bool> stop{false};
  int fd = -1;
  // Not a TaskGroup task: a group's cancellation is what this thread
  // delivers. Close joins it.
  std::thread thread;
  bool installed = false;
  struct sigaction previous {};

  // Runs on the first thread that waits on the context.
  void Start(const Context::CancelFunc& cancel) {
    std::lock_guard lock(mu);
    if (started || closed) return;
    started = true;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a descriptor or a thread, waits end only at their own time;
    // Err still reports the interrupt.
    if (fd < 0) return;
    g_wake_fd.store(fd);
    // The handler must run on a command's thread, never on the watcher.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      thread = std::thread([this, cancel] { Run(cancel); });
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // An interrupt before the descriptor was published left only the flag:
  // it is checked before every wait, so none is missed.
  void Run(const Context::CancelFunc& cancel) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.load()) {
      if (g_interrupted.load()) {
        cancel();
        return;
      }
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      uint64_t n = 0;
      (void)!::read(fd, &n, sizeof n);  // EAGAIN when a wake-up was already drained
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    g_wake_fd.store(-1);
    if (thread.joinable()) {
      stop.store(true);
      interrupt_detail::Wake(fd);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

InterruptScope::InterruptScope(const Context& parent) : watcher_(std::make_shared<Watcher>()) {
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = interrupt_detail::OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  watcher_->installed = ::sigaction(SIGINT, &sa, &watcher_->previous) == 0;
  // Weak: a context copied out of the scope must not start a watcher
  // after the scope has ended.
  std::weak_ptr<Watcher> weak = watcher_;
  auto [ctx, cancel] = Context::WithFlag(parent, g_interrupted, [weak](const Context::CancelFunc& c) {
    if (auto w = weak.lock()) w->Start(c);
  });
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

InterruptScope::~InterruptScope() {
  if (watcher_->installed) ::sigaction(SIGINT, &watcher_->previous, nullptr);
  watcher_->Close();
  cancel_();
}

TerminationAsInterrupt::TerminationAsInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_detail::OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGTERM, &sa, &previous_) == 0;
}

TerminationAsInterrupt::~TerminationAsInterrupt() {
  if (installed_) ::sigaction(SIGTERM, &previous_, nullptr);
}

}  // namespace velmor::base
