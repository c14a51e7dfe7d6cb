#include "sessionwatch/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "base/task_group.h"
#include "sessionwatch/socket_io.h"

namespace velmor::sessionwatch {

namespace control_socket_cpp {

base::Result<base::UniqueFd> unixSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("socket", errno));
  return base::UniqueFd(fd);
}

// A name beside path that nobody can take first: 128 random bits.
base::Result<std::string> stagingPath(std::string_view path) {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return base::Fail(base::Error::Errno("getrandom", errno));
  }
  std::string out(path.substr(0, path.size() - std::string_view(".sock").size()));
  out += '.';
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  out += ".sock";
  return out;
}

std::unexpected<base::Error> addressInUse(const std::string& path) {
  return base::Failf("listen unix {}: bind: address already in use", path);
}

// Whether a watcher serves the socket at path: a refused connection means
// nobody listens there any more.
base::Result<bool> serving(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return base::Fail(addr.error());
  auto fd = unixSocket();
  if (!fd) return base::Fail(fd.error());
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return true;
  if (errno == EAGAIN || errno == EINPROGRESS) return true;  // a full backlog is a live one
  // Refused: nobody listens. Gone: it went while we looked.
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return base::Fail(base::Error::Errno("connect", path, errno));
}

struct FileID {
  dev_t dev;
  ino_t ino;
  bool of(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// What is at path when it may be replaced: a socket of ours that nobody
// serves (a killed watcher's). Nothing there: nullopt. Anything else is
// an error, and is left where it is.
base::Result<std::optional<FileID>> deadSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(base::Error::Errno("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Failf("{} is not a socket; it was left in place", path);
  if (st.st_uid != ::geteuid()) return base::Failf("{} belongs to another user; it was left in place", path);
  VELMOR_ASSIGN(bool live, serving(path));
  if (live) return addressInUse(path);
  return FileID{st.st_dev, st.st_ino};
}

// Moves from to a place where nothing may be replaced.
int placeNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses to replace too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Moves the listening socket at staging to path, where nothing is or a
// dead socket of ours is. Two starters for one key may both judge the
// same socket dead: neither removes it from path, each swaps its own in
// and removes what came back only when that is the very socket it judged;
// a rival's socket, placed since, is swapped back. On failure staging
// holds our socket, for the caller to remove.
base::Status place(const std::string& staging, const std::string& path) {
  for (int round = 0; round < 3; ++round) {
    int err = placeNoReplace(staging, path);
    if (err == 0) return base::Ok();
    if (err != EEXIST) return base::Fail(base::Error::Errno("listen", path, err));
    VELMOR_ASSIGN(std::optional<FileID> dead, deadSocket(path));
    if (!dead) continue;  // gone while we looked
    err = exchange(staging, path);
    if (err == ENOENT) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system that cannot swap: removed, then placed as above.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
      continue;
    }
    if (err != 0) return base::Fail(base::Error::Errno("listen", path, err));
    struct stat back {};
    if (::lstat(staging.c_str(), &back) == 0 && dead->of(back)) {
      ::unlink(staging.c_str());
      return base::Ok();
    }
    // A rival's socket came back: it goes where it was, and ours back to
    // staging. Should that fail, ours stays in place and theirs is never
    // removed.
    if (exchange(staging, path) != 0) return base::Ok();
    return addressInUse(path);
  }
  return addressInUse(path);
}

}  // namespace control_socket_cpp

std::string endpoint(std::string_view key) {
  return fmt::format("/tmp/velmor-{}-{}.sock", ::getuid(), key.substr(0, 32));
}

bool ownPeer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return false;
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || credLen != sizeof cred) return false;
  return cred.uid == ::getuid();
}

Listener::Listener(base::UniqueFd fd, base::UniqueFd closedEvent, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), closedEvent_(std::move(closedEvent)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Listener::~Listener() { Close(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view key) {
  using namespace control_socket_cpp;
  if (!validControlKey(key)) return base::Fail("control key must be 64 lower-case hexadecimal characters");
  const std::string path = endpoint(key);

  base::UniqueFd closedEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closedEvent) return base::Fail(base::Error::Errno("eventfd", errno));

  // Bound beside its place under a name nobody can foresee, listening and
  // 0600 before anyone can reach it: the file bind makes takes the
  // socket's own mode (less the umask), so it is private from its first
  // instant; a kernel that gave it another is corrected before the move.
  VELMOR_ASSIGN(base::UniqueFd fd, unixSocket());
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  VELMOR_ASSIGN(std::string staging, stagingPath(path));
  auto addr = unixAddress(staging);
  if (!addr) return base::Fail(addr.error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::Error::Errno("bind", staging, errno));
  }
  struct stat st {};
  int err = 0;
  if (::lstat(staging.c_str(), &st) != 0 || ((st.st_mode & 07777) != 0600 && ::chmod(staging.c_str(), 0600) != 0) ||
      ::listen(fd.get(), 128) != 0) {
    err = errno;
  }
  base::Status placed = err == 0 ? place(staging, path) : base::Fail(base::Error::Errno("listen", path, err));
  if (!placed) {
    ::unlink(staging.c_str());
    return base::Fail(placed.error());
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(closedEvent), path, st.st_dev, st.st_ino));
}

void Listener::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Removed while it still listens: no starter takes a live socket for a
  // killed watcher's, so the file at the path, when it is ours now, stays
  // ours until it goes. Another watcher's, placed since, stays.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::shutdown(fd_.get(), SHUT_RDWR);
  uint64_t one = 1;
  (void)!::write(closedEvent_.get(), &one, sizeof one);
}

struct ControlServer::State {
  std::shared_ptr<Listener> listener;
  std::string key;
  StatusFields status;
  std::shared_ptr<ControlQueue> controls;
  ServerLimits limits;
  std::atomic<size_t> active{0};
  std::unique_ptr<base::TaskGroup> tasks;

  void acceptLoop(const base::Context& ctx);
  void handle(const base::Context& ctx, base::UniqueFd conn);
  // The reply a check of the handler gives, if any.
  std::optional<Response> ownAnswer(const Request& r) const;
};

namespace control_socket_cpp {

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Response rejection(std::string text) {
  Response r;
  r.Error = std::move(text);
  return r;
}

}  // namespace control_socket_cpp

void ControlServer::State::acceptLoop(const base::Context& ctx) {
  for (;;) {
    pollfd fds[3] = {{.fd = listener->Fd(), .events = POLLIN, .revents = 0},
                     {.fd = listener->ClosedFd(), .events = POLLIN, .revents = 0},
                     {.fd = ctx.CancelFd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, fds[2].fd >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || listener->Closed() || ctx.Done()) break;
    if (fds[0].revents == 0) continue;
    int c = ::accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    base::UniqueFd conn(c);
    // Above the cap a connection is dropped at once, unread: idle clients
    // cannot make the watcher hold threads without bound.
    if (active.load() >= limits.maxConnections) continue;
    active.fetch_add(1);
    auto shared = std::make_shared<base::UniqueFd>(std::move(conn));
    auto started = tasks->Spawn([this, shared](const base::Context& c) {
      handle(c, std::move(*shared));
      active.fetch_sub(1);
      return base::Ok();
    });
    if (!started) active.fetch_sub(1);
  }
  listener->Close();
}

std::optional<Response> ControlServer::State::ownAnswer(const Request& r) const {
  using control_socket_cpp::rejection;
  const std::string_view op = r.Operation;
  if ((op == operation::kNoticeAck || op == operation::kNoticeReply) && (r.NoticeID.empty() || r.NoticeRevision <= 0)) {
    return rejection("advisory ID and revision are required");
  }
  if (op == operation::kFeedback && r.FindingFeedback.empty()) {
    return rejection("at least one finding response is required");
  }
  if (op == operation::kAdd && r.Directory.empty()) return rejection("directory is required");
  // Without its answer the loop would take the request for a stop.
  if (op == operation::kHypotheses && !r.Hypotheses) return rejection("hypotheses are required");
  if (op == operation::kStatus) {
    Response s;
    s.Ready = true;
    s.API = status.API;
    s.Directory = status.Directory;
    return s;
  }
  return std::nullopt;
}

void ControlServer::State::handle(const base::Context& ctx, base::UniqueFd conn) {
  const int fd = conn.get();
  if (!ownPeer(fd)) return;
  auto text = readJSONValue(ctx, fd, limits.maxRequestBytes, base::Clock::now() + limits.readDeadline);
  if (!text) return;
  Request req;
  if (!DecodeRequest(*text, req)) return;
  if (!control_socket_cpp::sameKey(req.Key, key)) return;
  if (auto own = ownAnswer(req)) {
    (void)sendAll(ctx, fd, EncodeLine(*own), base::Clock::now() + limits.writeDeadline);  // the client sees a short read
    return;
  }
  if (req.Operation == operation::kAssessmentDenied && req.AssessmentID.empty()) return;
  if (!knownOperation(req.Operation)) return;

  auto control = Control::FromRequest(req);
  // Whatever happens below, the loop learns that this reply is done with.
  struct SentOnExit {
    Control& c;
    ~SentOnExit() { c.MarkSent(); }
  } sentOnExit{*control};
  if (!controls->Hand(ctx, control)) return;
  auto reply = control->WaitReply(ctx);
  if (!reply) return;
  (void)sendAll(ctx, fd, EncodeLine(*reply), base::Clock::now() + limits.writeDeadline);  // a late or gone client loses its reply
}

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const base::Context& ctx,
                                                                  std::shared_ptr<Listener> listener, std::string key,
                                                                  StatusFields status,
                                                                  std::shared_ptr<ControlQueue> controls,
                                                                  ServerLimits limits) {
  if (!validControlKey(key)) return base::Fail("control key must be 64 lower-case hexadecimal characters");
  auto s = std::make_shared<State>();
  s->listener = std::move(listener);
  s->key = std::move(key);
  s->status = std::move(status);
  s->controls = std::move(controls);
  s->limits = limits;
  s->tasks = std::make_unique<base::TaskGroup>(ctx);
  State* raw = s.get();
  if (auto started = s->tasks->Spawn([raw](const base::Context& c) {
        raw->acceptLoop(c);
        return base::Ok();
      });
      !started) {
    return base::Fail(started.error());
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(s)));
}

ControlServer::~ControlServer() {
  state_->listener->Close();
  state_->tasks->Cancel();
  state_->tasks.reset();
}

}  // namespace velmor::sessionwatch
