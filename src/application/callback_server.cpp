#include "application/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "application/callback_http.h"
#include "base/files.h"
#include "base/poller.h"
#include "base/task_group.h"

namespace velmor::application::dependencies {

const base::Error& errListenerClosed() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

const base::Error& errServerClosed() {
  static const base::Error e = base::Error::Sentinel("http: Server closed");
  return e;
}

namespace callback_server {

// The write limit when the caller sets none.
constexpr std::chrono::seconds kDefaultWriteTimeout{5};
// Accepting pauses this long when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// After the answer the server stops sending and reads what the client may
// still send (a body, a second request) for at most this long and this
// much: closing with unread bytes resets the connection, and a reset can
// reach the client before it has read the answer.
constexpr std::chrono::milliseconds kLingerTime{250};
constexpr size_t kLingerBytes = 64 * 1024;

class tcpListener : public Listener {
 public:
  tcpListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~tcpListener() override { (void)Close(); }  // nothing to report to anyone here

  std::string Addr() const override { return addr_; }
  int Fd() const override { return fd_.load(); }
  base::Status Close() override {
    int fd = fd_.exchange(-1);
    if (fd < 0) return base::Fail(base::Error::Wrap(errListenerClosed(), "close tcp " + addr_));
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::Error::Errno("close tcp " + addr_, errno));
    return base::Ok();
  }

 private:
  std::atomic<int> fd_;
  std::string addr_;
};

// The open connections of one server. One still waiting for its request
// may be dropped to make room; one being answered is left to finish.
class connectionSet {
 public:
  // Registers fd; false when every slot is being answered and fd is to be
  // closed unserved.
  bool Admit(int fd) {
    std::lock_guard lk(mu_);
    if (open_.size() >= kCallbackMaxConnections) {
      auto oldest = std::find_if(open_.begin(), open_.end(), [](const entry& e) { return !e.answering; });
      if (oldest == open_.end()) return false;
      // Its owner sees the end of its connection and closes it only after
      // Release, which waits for this lock.
      ::shutdown(oldest->fd, SHUT_RDWR);
      open_.erase(oldest);
    }
    open_.push_back({fd, false});
    return true;
  }

  // The request on fd has been read; it is no longer dropped.
  void Answering(int fd) {
    std::lock_guard lk(mu_);
    for (auto& e : open_) {
      if (e.fd == fd) e.answering = true;
    }
  }

  // Forgets fd, before its owner closes it.
  void Release(int fd) {
    std::lock_guard lk(mu_);
    std::erase_if(open_, [fd](const entry& e) { return e.fd == fd; });
  }

 private:
  struct entry {
    int fd;
    bool answering;
  };
  std::mutex mu_;
  std::list<entry> open_;
};

// Sends all of data; each send is bounded by the socket's send timeout.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the request head on fd until it is complete, refused or out of
// time.
CallbackHeadReader readHead(const base::Context& ctx, int fd) {
  CallbackHeadReader reader;
  char buf[16 * 1024];
  while (reader.state() == CallbackHeadReader::State::kMore) {
    if (!base::WaitReadable(ctx, fd)) {
      reader.End(false);
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      reader.End(true);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      reader.End(false);
    }
  }
  return reader;
}

// Stops sending and drops what the client still sends, within the linger
// bounds, so that the close that follows does not reset the connection.
void linger(const base::Context& ctx, int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  auto [c, cancel] = base::Context::WithTimeout(ctx, kLingerTime);
  char buf[4096];
  for (size_t dropped = 0; dropped < kLingerBytes && base::WaitReadable(c, fd);) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
  cancel();
}

class httpCallbackServer : public CallbackServer {
 public:
  httpCallbackServer(CallbackHandler handler, CallbackServerTimeouts t)
      : handler_(std::move(handler)),
        readHeader_(t.ReadHeader),
        write_(t.Write.count() > 0 ? t.Write : kDefaultWriteTimeout) {
    std::tie(stopCtx_, stop_) = base::Context::WithCancel(base::Context::Background());
  }
  ~httpCallbackServer() override { stop_(); }

  base::Status Serve(Listener& l) override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return base::Fail(errServerClosed());
      serving_ = true;
    }
    base::Status served = serve(l);
    bool stopped = false;
    {
      std::lock_guard lk(mu_);
      stopped = stopped_;
      done_ = true;
      cv_.notify_all();
    }
    if (stopped) return base::Fail(errServerClosed());
    return served;
  }

  base::Status Shutdown(const base::Context& ctx) override {
    // Registered before the lock is taken: the callback takes it too, and
    // may run at once.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    stopped_ = true;
    stop_();
    cv_.notify_all();
    if (!serving_) return base::Ok();
    while (!done_) {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      if (auto left = ctx.Remaining()) {
        cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(*left, std::chrono::milliseconds(50)));
      } else {
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
    }
    return base::Ok();
  }

 private:
  // Accepts on a copy of the listener's descriptor until stopped; each
  // connection is read and answered by a task of its own, so a silent one
  // holds up no other. Returns once every task has ended.
  base::Status serve(Listener& l) {
    const std::string where = "accept tcp " + l.Addr();
    base::UniqueFd fd(::fcntl(l.Fd(), F_DUPFD_CLOEXEC, 3));
    if (!fd) return base::Fail(base::Error::Wrap(errListenerClosed(), where));
    // Accepting must never wait: a connection that is gone by the time
    // accept runs would hold up the loop. The flag is the listener's too;
    // nothing else accepts on it.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::Fail(base::Error::Errno("serve tcp " + l.Addr(), errno));
    }
    auto poller = base::Poller::New();
    if (!poller) return base::Fail(base::Error::Wrap(poller.error(), "serve tcp " + l.Addr()));
    base::Poller& p = **poller;

    connectionSet conns;
    base::Status failed = base::Ok();
    std::optional<base::Clock::time_point> resume;
    // Dropped connections end at once, so twice the bound is room enough.
    base::TaskGroup tasks(stopCtx_, 2 * kCallbackMaxConnections);
    auto accept = [&](uint32_t) {
      for (;;) {
        int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          int e = errno;
          if (e == EINTR || e == ECONNABORTED) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) return;
          if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // The listener stays readable: wait a moment before the next try.
            (void)p.Remove(fd.get());  // registered: it cannot fail
            resume = base::Clock::now() + kAcceptPause;
            return;
          }
          failed = base::Fail(e == EINVAL || e == EBADF ? base::Error::Wrap(errListenerClosed(), where)
                                                        : base::Error::Errno(where, e));
          return;
        }
        base::Status spawned = tasks.Spawn([this, c, &conns](const base::Context& ctx) {
          connection(ctx, c, conns);
          return base::Ok();
        });
        // Without a thread the connection is closed unserved, at once.
        if (!spawned) ::close(c);
      }
    };
    if (auto added = p.Add(fd.get(), base::kPollIn, accept); !added) {
      return base::Fail(base::Error::Wrap(added.error(), "serve tcp " + l.Addr()));
    }
    while (failed) {
      auto ran = p.Wait(stopCtx_, resume);
      if (!ran) break;  // stopped
      if (resume && base::Clock::now() >= *resume) {
        resume.reset();
        if (auto added = p.Add(fd.get(), base::kPollIn, accept); !added) failed = base::Fail(added.error());
      }
    }
    tasks.Cancel();
    (void)tasks.Wait();  // connections report nothing
    return failed;
  }

  void connection(const base::Context& ctx, int fd, connectionSet& conns) {
    base::UniqueFd owned(fd);
    if (!conns.Admit(fd)) return;
    struct timeval tv {};
    tv.tv_sec = write_.count();
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // without it a send waits as long as it must
    auto [readCtx, cancelRead] = base::Context::WithTimeout(ctx, readHeader_);
    CallbackHeadReader head = readHead(readCtx, fd);
    cancelRead();
    switch (head.state()) {
      case CallbackHeadReader::State::kRequest: {
        conns.Answering(fd);
        if (head.ExpectsContinue() && !sendAll(fd, kCallbackContinue)) break;
        CallbackResponse res = handler_(head.Request());
        (void)sendAll(fd, CallbackAnswerBytes(res, head.Request().Method == "HEAD"));  // the client may be gone
        break;
      }
      case CallbackHeadReader::State::kReject:
        (void)sendAll(fd, CallbackRejectionBytes(head.RejectStatus()));  // the client may be gone
        break;
      default:
        break;
    }
    conns.Release(fd);
    linger(ctx, fd);
  }

  CallbackHandler handler_;
  std::chrono::seconds readHeader_;
  std::chrono::seconds write_;
  base::Context stopCtx_ = base::Context::Background();
  base::Context::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool serving_ = false;
  bool done_ = false;
};

}  // namespace callback_server

size_t CallbackRequest::Count(std::string_view key) const {
  size_t n = 0;
  for (const auto& [k, v] : Query) n += k == key ? 1 : 0;
  return n;
}

std::string CallbackRequest::Get(std::string_view key) const {
  for (const auto& [k, v] : Query) {
    if (k == key) return v;
  }
  return "";
}

CallbackResponse CallbackResponse::Error(int status, std::string_view message) {
  CallbackResponse r;
  r.Status = status;
  r.Body = std::string(message) + "\n";
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

bool callbackCloseOnly(const base::Error& err) {
  if (!err) return true;
  return err.Is(errServerClosed()) || err.Is(errListenerClosed());
}

std::shared_ptr<CallbackServer> NewHTTPCallbackServer(CallbackHandler handler, CallbackServerTimeouts t) {
  return std::make_shared<callback_server::httpCallbackServer>(std::move(handler), t);
}

base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4") return base::Failf("listen {}: unsupported network", network);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return base::Failf("listen tcp {}: not an IPv4 address", address);
  }
  int portNum = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || portNum > 65535) return base::Failf("listen tcp {}: invalid port", address);
    portNum = portNum * 10 + (c - '0');
  }
  if (port.empty() || portNum > 65535) return base::Failf("listen tcp {}: invalid port", address);
  sa.sin_port = htons(static_cast<uint16_t>(portNum));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("listen tcp " + std::string(address), errno));
  // The longest backlog the system allows: a burst of local connects that
  // overflowed a short one would have the browser's dropped and retried
  // a second or more later.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("listen tcp " + std::string(address), e));
  }
  struct sockaddr_in bound {};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("listen tcp " + std::string(address), e));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  return std::shared_ptr<Listener>(
      std::make_shared<callback_server::tcpListener>(fd, fmt::format("{}:{}", text, ntohs(bound.sin_port))));
}

}  // namespace velmor::application::dependencies
