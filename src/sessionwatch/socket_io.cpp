#include "sessionwatch/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

#include "base/poller.h"

namespace velmor::sessionwatch {

base::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Failf("socket path {} is too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

const base::Error& ErrIOTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

const base::Error& ErrMessageTooLong() {
  static const base::Error e = base::Error::Sentinel("message too long");
  return e;
}

base::Status waitSocket(const base::Context& ctx, int fd, short events, base::Clock::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto until = deadline;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    if (base::Clock::now() >= until) return base::Fail(ctx.Done() ? ctx.Err() : ErrIOTimeout());
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = ctx.CancelFd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, base::PollTimeoutMs(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("poll", errno));
    }
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Status sendAll(const base::Context& ctx, int fd, std::string_view data, base::Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = waitSocket(ctx, fd, POLLOUT, deadline); !s) return base::Wrapped(s.error(), "write");
      continue;
    }
    return base::Fail(base::Error::Errno("write", errno));
  }
  return base::Ok();
}

base::Result<std::string> readLine(const base::Context& ctx, int fd, size_t limit, base::Clock::time_point deadline) {
  std::string buf;
  size_t scanned = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit + 1 - buf.size()), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      if (auto nl = buf.find('\n', scanned); nl != std::string::npos) {
        buf.resize(nl);
        return buf;
      }
      scanned = buf.size();
      if (buf.size() > limit) return base::Fail(ErrMessageTooLong());
      continue;
    }
    if (n == 0) return buf;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitSocket(ctx, fd, POLLIN, deadline); !s) return base::Wrapped(s.error(), "read");
      continue;
    }
    return base::Fail(base::Error::Errno("read", errno));
  }
}

}  // namespace velmor::sessionwatch
