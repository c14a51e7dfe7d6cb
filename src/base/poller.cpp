#include "base/poller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmor::base {
namespace poller_cpp {

// Registrations are named by number in the kernel's table, never by
// descriptor: a handler removed during a Wait may see its descriptor
// number reused by the next Add before the batch is through.
constexpr uint64_t kWakeID = 0;
constexpr uint64_t kCancelID = 1;
constexpr uint64_t kFirstID = 2;

std::optional<Clock::time_point> earlierOf(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace poller_cpp

int PollTimeoutMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
}

Status WaitReadable(const Context& ctx, int fd) {
  const int cancel = ctx.CancelFd();
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    int n = ::poll(fds, cancel >= 0 ? 2 : 1, PollTimeoutMs(ctx.Deadline()));
    if (n < 0 && errno != EINTR) return Fail(Error::Errno("poll", errno));
    if (n > 0 && fds[0].revents != 0) return Ok();
  }
}

Poller::Poller(UniqueFd epoll, UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), nextID_(poller_cpp::kFirstID) {}

Result<std::unique_ptr<Poller>> Poller::New() {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Fail(Error::Errno("epoll_create1", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::Errno("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = poller_cpp::kWakeID;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return Fail(Error::Errno("epoll_ctl", errno));
  return std::unique_ptr<Poller>(new Poller(std::move(ep), std::move(wake)));
}

Status Poller::Add(int fd, uint32_t events, Handler handler) {
  if (ids_.contains(fd)) return Fail(Error::Errno("epoll_ctl", EEXIST));
  const uint64_t id = nextID_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Error::Errno("epoll_ctl", errno));
  entries_.emplace(id, Entry{fd, std::make_shared<Handler>(std::move(handler))});
  ids_.emplace(fd, id);
  return Ok();
}

Status Poller::Remove(int fd) {
  auto it = ids_.find(fd);
  if (it == ids_.end()) return Fail(Error::Errno("epoll_ctl", ENOENT));
  entries_.erase(it->second);
  ids_.erase(it);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) return Fail(Error::Errno("epoll_ctl", errno));
  return Ok();
}

void Poller::Wake() {
  uint64_t one = 1;
  // A counter that cannot take one more is readable already.
  (void)!::write(wake_.get(), &one, sizeof one);
}

Result<size_t> Poller::Wait(const Context& ctx, std::optional<Clock::time_point> until) {
  using namespace poller_cpp;
  if (Error e = ctx.Err()) return Fail(e);
  // The context's descriptor is in the table for this wait only: the next
  // Wait may come with another context, and this one's descriptor closes
  // with its state.
  const int cancel = ctx.CancelFd();
  struct cancelEntry {
    int ep, fd = -1;
    ~cancelEntry() {
      if (fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  } cancelled{epoll_.get()};
  if (cancel >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kCancelID;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, cancel, &ev) == 0) {
      cancelled.fd = cancel;
    } else if (errno != EEXIST) {  // the caller added it: its handler wakes us
      return Fail(Error::Errno("epoll_ctl", errno));
    }
  }
  const auto end = earlierOf(ctx.Deadline(), until);
  epoll_event ready[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), ready, 64, PollTimeoutMs(end));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("epoll_wait", errno));
    }
    if (Error e = ctx.Err()) return Fail(e);
    if (n == 0) {
      if (until && Clock::now() >= *until) return 0;
      continue;
    }
    size_t ran = 0;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = ready[i].data.u64;
      if (id == kWakeID) {
        uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);  // EAGAIN when another wait drained it
        woken = true;
        continue;
      }
      if (id == kCancelID) continue;  // ctx.Err above has it
      // An earlier handler of this batch may have removed this one; the
      // handler is held for its call, which may remove it as well.
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      std::shared_ptr<Handler> handler = it->second.handler;
      (*handler)(ready[i].events);
      ++ran;
    }
    if (ran > 0 || woken) return ran;
  }
}

}  // namespace velmor::base
