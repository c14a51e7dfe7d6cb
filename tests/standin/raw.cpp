/*
 * Runs one thread that takes connections one at a time: it reads a request, logs it, sends the
 * next scripted bytes as they are and closes. The test's thread and the server thread share the
 * script, its position and the log under mu_. An eventfd polled beside the listening socket lets
 * the destructor wake the thread.
 */
#include "standin/raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace velmor::standin {

namespace {

// A read that gives up when the peer stays silent: a test that went wrong
// must not hang the server thread.
constexpr int kReadWaitMs = 10'000;

// False on timeout, error or end of stream alike. The wait starts afresh with each read, so a slow
// peer that keeps sending is not cut off.
bool readMore(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadWaitMs) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string lowerHead(std::string_view head) {
  std::string out(head);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<std::unique_ptr<RawServer>> RawServer::Start() {
  std::unique_ptr<RawServer> s(new RawServer());
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return base::Fail(base::Error::Errno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listenFd_, 16) != 0) {
    return base::Fail(base::Error::Errno("bind", errno));
  }
  // The bind asked for port 0, so the kernel chose the port and it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->stopFd_ < 0) return base::Fail(base::Error::Errno("eventfd", errno));
  RawServer* self = s.get();
  s->thread_ = std::thread([self] { self->serve(); });
  return s;
}

// The thread must be joined before the descriptors it polls are closed. A connection in progress
// is finished first. Descriptors still at -1 were never opened, which lets Start return early at
// any step.
RawServer::~RawServer() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string RawServer::Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RawServer::Script(std::vector<std::string> answers) {
  std::lock_guard lk(mu_);
  answers_ = std::move(answers);
  next_ = 0;
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void RawServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

void RawServer::answer(int conn) {
  std::string req;
  size_t headEnd;
  while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(conn, req)) break;
  }
  if (headEnd != std::string::npos) {
    std::string head = lowerHead(std::string_view(req).substr(0, headEnd));
    size_t want = headEnd + 4;
    if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:". With the blank line at offset 100 and a length
      // of 2, want is 106.
      want += std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      while (req.size() < want && readMore(conn, req)) {
      }
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // Searching from headEnd lets the head's own line end serve as the leading "\r\n" when the
      // first chunk is already the terminating one.
      while (req.find("\r\n0\r\n\r\n", headEnd) == std::string::npos && readMore(conn, req)) {
      }
    }
  }
  std::string reply;
  {
    std::lock_guard lk(mu_);
    if (!req.empty()) requests_.push_back(req);
    if (!answers_.empty()) {
      // With two answers, connections get number 0, 1, 1 and so on. A connection that sent nothing
      // is not logged but still uses up an answer.
      reply = answers_[std::min(next_, answers_.size() - 1)];
      ++next_;
    }
  }
  std::string_view out = reply;
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; SIGPIPE would by default
    // end the test process.
    ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
  // The whole request has been read, so closing now sends no reset that
  // could cut the answer short.
  ::shutdown(conn, SHUT_WR);
}

}  // namespace velmor::standin
