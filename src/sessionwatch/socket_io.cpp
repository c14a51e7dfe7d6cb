/*
 * Moves messages over a non-blocking Unix socket within a deadline and a context. Sending and
 * reading try the system call first and go to waitSocket only when it would block, so a blocking
 * descriptor would escape both limits. Reading hands each chunk to jsonValueEnd, which finds where
 * one JSON value ends without the peer having to close.
 */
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
  // Equality is refused too, leaving room for the closing zero: with Linux's 108-byte sun_path the
  // longest path is 107 bytes.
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
    // Errors and hang-ups count as ready, so the caller's next send or recv reports them. A
    // wake-up from the cancel descriptor alone goes round to the check at the top.
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Status sendAll(const base::Context& ctx, int fd, std::string_view data, base::Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, whose default action ends
    // the process.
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

// Offsets count from the first byte ever fed, and the state outlives the call, so a value may be
// split anywhere. For one space and then {"a":"}"} the start is 1 and the end 10: the brace inside
// the string leaves the depth alone.
std::optional<size_t> jsonValueEnd::feed(std::string_view more) {
  for (size_t i = 0; i < more.size(); ++i) {
    const char c = more[i];
    const size_t at = fed_ + i;
    if (!start_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      start_ = at;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else {
        scalar_ = true;
      }
      continue;
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) {
          fed_ += i + 1;
          return fed_;
        }
      }
      continue;
    }
    if (scalar_) {
      // Letters, digits, signs, dots: what a number or a literal is made of.
      const bool continues = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '-' || c == '+' || c == '.';
      if (continues) continue;
      // The byte that ends a number or literal is not part of it: 42 and a newline end at 2.
      fed_ = at;
      return fed_;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        fed_ += i + 1;
        return fed_;
      }
    }
  }
  fed_ += more.size();
  return std::nullopt;
}

base::Result<std::string> readJSONValue(const base::Context& ctx, int fd, size_t limit,
                                        base::Clock::time_point deadline) {
  std::string buf;
  jsonValueEnd scan;
  char chunk[65536];
  for (;;) {
    // One byte past the limit tells a value that is too long from one that
    // just fits.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit + 1 - buf.size()), 0);
    if (n > 0) {
      const size_t before = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      if (auto end = scan.feed(std::string_view(buf).substr(before)); end && *end <= limit) {
        return buf.substr(*scan.start(), *end - *scan.start());
      }
      // Keeps the next recv size at 1 or more, as a size of 0 would look like the end of the
      // stream.
      if (buf.size() > limit) return base::Fail(ErrMessageTooLong());
      continue;
    }
    if (n == 0) {
      // A stream closed before any value gives an empty string, not an error. A bare number may
      // also end here, as no later byte marks its end.
      if (!scan.start()) return std::string();
      return buf.substr(*scan.start(), scan.finish() - *scan.start());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitSocket(ctx, fd, POLLIN, deadline); !s) return base::Wrapped(s.error(), "read");
      continue;
    }
    return base::Fail(base::Error::Errno("read", errno));
  }
}

}  // namespace velmor::sessionwatch
