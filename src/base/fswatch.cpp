#include "base/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velmor::base {
namespace {

std::atomic<int> fswatchInitFault{0};
std::atomic<int> fswatchAddFault{0};
std::atomic<int> fswatchAddsLeft{0};

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

uint32_t fileOps(uint32_t mask) {
  uint32_t op = 0;
  // A move into a directory is a creation there: whoever watches sees a
  // new entry, and a directory moved in has to be walked like a new one.
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kFileCreate;
  if (mask & IN_MODIFY) op |= kFileWrite;
  if (mask & IN_DELETE) op |= kFileRemove;
  if (mask & IN_MOVED_FROM) op |= kFileRename;
  if (mask & IN_ATTRIB) op |= kFileChmod;
  return op;
}

}  // namespace

const Error& ErrEventQueueOverflow() {
  static const Error e = Error::Sentinel("file-system event queue overflowed");
  return e;
}

const Error& ErrWatcherClosed() {
  static const Error e = Error::Sentinel("file-system watcher closed");
  return e;
}

namespace internal {
void SetFileWatcherFaultsForTesting(int init_errno, int add_errno, int add_after) {
  fswatchInitFault = init_errno;
  fswatchAddsLeft = add_after;
  fswatchAddFault = add_errno;
}
}  // namespace internal

FileWatcher::FileWatcher(UniqueFd inotify, UniqueFd wake) : fd_(std::move(inotify)), wake_(std::move(wake)) {}

FileWatcher::~FileWatcher() = default;

Result<std::unique_ptr<FileWatcher>> FileWatcher::New() {
  if (int fault = fswatchInitFault.load(); fault != 0) return Fail(Error::Errno("inotify_init1", fault));
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("inotify_init1", errno));
  UniqueFd in(fd);
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return Fail(Error::Errno("eventfd", errno));
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(in), UniqueFd(ev)));
}

Status FileWatcher::Add(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail(ErrWatcherClosed());
  if (int fault = fswatchAddFault.load(); fault != 0 && fswatchAddsLeft.fetch_sub(1) <= 0) {
    return Fail(Error::Errno("inotify_add_watch", dir, fault));
  }
  int wd = inotify_add_watch(fd_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return Fail(Error::Errno("inotify_add_watch", dir, errno));
  // The kernel hands back the descriptor the directory already has when
  // it is watched: after a move that is the only way to learn its new
  // path (and its subdirectories' when the mover walks them again).
  auto it = paths_.find(wd);
  if (it != paths_.end()) {
    if (it->second == dir) return Ok();
    auto old = wds_.find(it->second);
    if (old != wds_.end() && old->second == wd) wds_.erase(old);
    it->second = dir;
  } else {
    paths_.emplace(wd, dir);
  }
  wds_[dir] = wd;
  return Ok();
}

size_t FileWatcher::Watches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_.size();
}

void FileWatcher::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  // The eventfd only wakes a reader in poll; a failed write (it cannot
  // overflow with one increment) leaves the closed flag to the next poll.
  (void)!write(wake_.get(), &one, sizeof one);
}

void FileWatcher::parse(const char* buf, size_t n, std::vector<FileEvent>& out, bool& overflow) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t off = 0;
  while (off + sizeof(inotify_event) <= n) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    size_t nameLen = ev.len == 0 ? 0 : strnlen(name, ev.len);
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      // The directory is gone (or was unwatched): its descriptor may be
      // reused for another directory.
      auto it = paths_.find(ev.wd);
      if (it != paths_.end()) {
        auto w = wds_.find(it->second);
        if (w != wds_.end() && w->second == ev.wd) wds_.erase(w);
        paths_.erase(it);
      }
      continue;
    }
    uint32_t op = fileOps(ev.mask);
    if (op == 0 || nameLen == 0) continue;
    auto it = paths_.find(ev.wd);
    if (it == paths_.end()) continue;
    FileEvent fe;
    fe.path = it->second;
    if (fe.path != "/") fe.path += '/';
    fe.path.append(name, nameLen);
    fe.op = op;
    fe.dir = (ev.mask & IN_ISDIR) != 0;
    out.push_back(std::move(fe));
  }
}

Status FileWatcher::pendingError() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail(ErrWatcherClosed());
  if (overflowPending_) {
    overflowPending_ = false;
    return Fail(ErrEventQueueOverflow());
  }
  return Ok();
}

Result<std::vector<FileEvent>> FileWatcher::readQueued() {
  // Large enough for many events per read; aligned for inotify_event. On
  // the stack, not thread-local: a thread-local buffer is zeroed for every
  // thread the process starts, the main thread of every command included.
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<FileEvent> out;
  ssize_t n = read(fd_.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return out;
    return Fail(Error::Errno("read inotify", errno));
  }
  bool overflow = false;
  parse(buf, static_cast<size_t>(n), out, overflow);
  if (overflow) {
    if (out.empty()) return Fail(ErrEventQueueOverflow());
    std::lock_guard<std::mutex> lock(mu_);
    overflowPending_ = true;
  }
  return out;
}

Result<std::vector<FileEvent>> FileWatcher::TryNext() {
  VELMOR_TRY(pendingError());
  return readQueued();
}

Result<std::vector<FileEvent>> FileWatcher::Next(const Context& ctx) {
  for (;;) {
    VELMOR_TRY(pendingError());
    if (Error err = ctx.Err(); !err.empty()) return Fail(err);
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {ctx.CancelFd(), POLLIN, 0}};
    nfds_t nfds = fds[2].fd >= 0 ? 3 : 2;
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
    }
    int r = poll(fds, nfds, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("poll", errno));
    }
    if (r == 0 || !(fds[0].revents & POLLIN)) continue;
    VELMOR_ASSIGN(std::vector<FileEvent> out, readQueued());
    if (!out.empty()) return out;
  }
}

}  // namespace velmor::base
