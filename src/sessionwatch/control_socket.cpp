#include "sessionwatch/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/task_group.h"
#include "sessionwatch/socket_io.h"

namespace velmor::sessionwatch {

namespace control_socket_cpp {

constexpr auto kLockWait = std::chrono::seconds(5);

base::Result<base::UniqueFd> unixSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("socket", errno));
  return base::UniqueFd(fd);
}

// The per-user directory in /tmp where sockets are bound before they are
// moved to their place, and where the lock that orders their placing
// lives. Only ever a directory of ours that nobody else may enter.
base::Result<std::string> privateDirectory() {
  std::string dir = fmt::format("/tmp/velmor-{}.d", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::Error::Errno("mkdir", dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("open", dir, errno));
  base::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::Errno("stat", dir, errno));
  if (st.st_uid != ::geteuid()) return base::Failf("{} belongs to another user; it was left in place", dir);
  // Made under a strict umask it may lack our own search bit; anyone
  // else's bits must go.
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return base::Fail(base::Error::Errno("chmod", dir, errno));
  }
  return dir;
}

// The lock every placing and removal of this user's control sockets
// holds; waits a bounded time for another starter.
base::Result<base::UniqueFd> lockPlacing(const std::string& dir) {
  std::string path = dir + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::Errno("open", path, errno));
  base::UniqueFd owned(fd);
  const auto until = base::Clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(base::Error::Errno("lock", path, errno));
    if (base::Clock::now() >= until) return base::Failf("lock {}: another watcher start holds it", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return owned;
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

// Makes the place free: nothing there, or a dead socket of ours removed.
// Anything else is left where it is.
base::Status clearPlace(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::Errno("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Failf("{} is not a socket; it was left in place", path);
  if (st.st_uid != ::geteuid()) return base::Failf("{} belongs to another user; it was left in place", path);
  auto live = serving(path);
  if (!live) return base::Fail(live.error());
  if (*live) return addressInUse(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
  return base::Ok();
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
  auto dir = privateDirectory();
  if (!dir) return base::Fail(dir.error());
  auto lock = lockPlacing(*dir);
  if (!lock) return base::Fail(lock.error());
  if (auto s = clearPlace(path); !s) return base::Fail(s.error());

  base::UniqueFd closedEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closedEvent) return base::Fail(base::Error::Errno("eventfd", errno));

  // Bound, listening and 0600 before anyone can reach it: the private
  // directory hides it until it is moved into place.
  const std::string staging = fmt::format("{}/{}.{}.sock", *dir, key.substr(0, 32), ::getpid());
  ::unlink(staging.c_str());
  auto addr = unixAddress(staging);
  if (!addr) return base::Fail(addr.error());
  auto fd = unixSocket();
  if (!fd) return base::Fail(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::Error::Errno("bind", staging, errno));
  }
  struct stat st {};
  int err = 0;
  if (::chmod(staging.c_str(), 0600) != 0 || ::listen(fd->get(), 128) != 0 || ::lstat(staging.c_str(), &st) != 0) {
    err = errno;
  } else {
    err = placeNoReplace(staging, path);
  }
  if (err != 0) {
    ::unlink(staging.c_str());
    if (err == EEXIST) return addressInUse(path);
    return base::Fail(base::Error::Errno("listen", path, err));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(*fd), std::move(closedEvent), path, st.st_dev, st.st_ino));
}

void Listener::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  uint64_t one = 1;
  (void)!::write(closedEvent_.get(), &one, sizeof one);
  // Another watcher may have taken the place since (after a stale-socket
  // clean-up that judged us dead): its socket stays.
  // Without the lock (its directory gone, a starter stuck) the check
  // still keeps a rival's socket unless it arrives in this instant.
  auto dir = control_socket_cpp::privateDirectory();
  base::Result<base::UniqueFd> lock = dir ? control_socket_cpp::lockPlacing(*dir) : base::Fail(dir.error());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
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
