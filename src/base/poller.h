// One wait over many descriptors: a loop registers its listener, its
// file watcher, its pipes and event counters with their handlers, and each
// Wait runs the handlers of what became ready. Every Wait also ends when
// its context ends, so an interrupt reaches a loop wherever it waits.
//
//   auto p = Poller::New();
//   (*p)->Add(watcher->Fd(), kPollIn, [&](uint32_t) { ...watcher->TryNext()... });
//   while (auto ran = (*p)->Wait(ctx, nextTimer)) { ...timers due... }
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::base {

// Readiness as epoll(7) reports it. Hang-ups and errors are always
// reported, whatever was asked for: a handler sees the end of a pipe as
// readiness and learns it from its read.
inline constexpr uint32_t kPollIn = EPOLLIN;
inline constexpr uint32_t kPollOut = EPOLLOUT;

// The timeout poll(2) and epoll_wait(2) take for a wait until deadline:
// milliseconds rounded up (a wait never ends early), -1 without one.
int PollTimeoutMs(std::optional<Clock::time_point> deadline);

// Waits until fd is readable (or hung up), failing with the context's
// error once the context has ended. For one descriptor and one wait; a
// loop over several keeps a Poller.
Status WaitReadable(const Context& ctx, int fd);

class Poller {
 public:
  // Runs on the thread that called Wait, with what was ready.
  using Handler = std::function<void(uint32_t events)>;

  static Result<std::unique_ptr<Poller>> New();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Calls handler from Wait while fd is ready for events (level
  // triggered: until the handler has read or written what is there). The
  // descriptor stays the caller's: Remove it before closing it. A
  // descriptor already added fails with EEXIST. Add and Remove belong to
  // the thread that waits (handlers may call them).
  Status Add(int fd, uint32_t events, Handler handler);
  Status Remove(int fd);

  // Waits until an added descriptor is ready, Wake is called, `until`
  // passes or ctx ends, and runs the handlers of the ready descriptors.
  // Returns how many handlers ran (0 when woken or at `until`), or the
  // context's error; a context that has ended runs no handler.
  Result<size_t> Wait(const Context& ctx, std::optional<Clock::time_point> until = std::nullopt);

  // Ends the current or next Wait. Safe from any thread: a task that
  // finished, a control request.
  void Wake();

 private:
  Poller(UniqueFd epoll, UniqueFd wake);

  struct Entry {
    int fd;
    std::shared_ptr<Handler> handler;
  };

  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd
  uint64_t nextID_;
  std::unordered_map<uint64_t, Entry> entries_;  // registration → descriptor and handler
  std::unordered_map<int, uint64_t> ids_;        // descriptor → registration
};

}  // namespace velmor::base
