#include "publock/publock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/crypto.h"

namespace velmor::publock {
namespace {

constexpr std::string_view kLockDir = ".publication-locks";

// The lock call's own error, as bare as the system reports it, with the
// errno kept for Busy.
base::Error FlockError(int err) {
  return base::Error::WithPayload<base::SysError>(base::ErrnoText(err), base::SysError{"flock", "", err});
}

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

base::Status MkdirLockDir(const base::ConfinedRoot& root) {
  auto st = root.Mkdir(kLockDir, 0700);
  if (!st && !base::IsExist(st.error())) return st;
  return base::Ok();
}

base::Result<Lock> WaitWithContext(const base::Context& ctx, const std::string& dir, std::string_view key,
                                   bool shared) {
  // flock cannot be interrupted by our cancellation, so poll without
  // blocking; the pause grows to keep an idle wait cheap.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    auto lock = acquire(dir, key, shared, true);
    if (lock || !Busy(lock.error())) return lock;
    if (auto err = ctx.Sleep(pause); !err.empty()) return base::Fail(err);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string lockFileName(std::string_view key) {
  return std::string(kLockDir) + "/" + base::Sha256Hex(key) + ".lock";
}

base::Status Lock::Close() {
  if (!fd_.valid()) return base::Ok();
  int unlockErr = FlockRetry(fd_.get(), LOCK_UN);
  auto closed = fd_.Close();
  if (unlockErr != 0) return base::Fail(FlockError(unlockErr));
  return closed;
}

base::Result<Lock> acquire(const std::string& dir, std::string_view key, bool shared, bool nonblocking) {
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(dir));
  const std::string rel = lockFileName(key);
  auto result = [&]() -> base::Result<Lock> {
    VELMOR_TRY(MkdirLockDir(root));
    auto fd = root.OpenFile(rel, O_RDWR | O_CREAT, 0600);
    if (!fd && base::IsNotExist(fd.error())) {
      // The lock directory went away between the two steps.
      VELMOR_TRY(MkdirLockDir(root));
      fd = root.OpenFile(rel, O_RDWR | O_CREAT, 0600);
    }
    if (!fd) return base::Fail(fd.error());
    int op = (shared ? LOCK_SH : LOCK_EX) | (nonblocking ? LOCK_NB : 0);
    if (int err = FlockRetry(fd->get(), op); err != 0) return base::Fail(FlockError(err));
    return Lock(std::move(*fd));
  }();
  (void)root.Close();
  return result;
}

base::Result<Lock> Acquire(const std::string& dir, std::string_view key) { return acquire(dir, key, false, false); }

base::Result<Lock> AcquireShared(const std::string& dir, std::string_view key) {
  return acquire(dir, key, true, false);
}

base::Result<Lock> TryAcquire(const std::string& dir, std::string_view key) { return acquire(dir, key, false, true); }

base::Result<Lock> Acquire(const base::Context& ctx, const std::string& dir, std::string_view key) {
  return WaitWithContext(ctx, dir, key, false);
}

base::Result<Lock> AcquireShared(const base::Context& ctx, const std::string& dir, std::string_view key) {
  return WaitWithContext(ctx, dir, key, true);
}

base::Result<bool> Held(const std::string& dir, std::string_view key) {
  auto root = base::ConfinedRoot::Open(dir);
  if (!root) {
    if (base::IsNotExist(root.error())) return false;
    return base::Fail(root.error());
  }
  auto result = [&]() -> base::Result<bool> {
    // A read-only open of a FIFO would wait for a writer; flock does not
    // mind the flag.
    auto fd = root->OpenFile(lockFileName(key), O_RDONLY | O_NONBLOCK);
    if (!fd) {
      if (base::IsNotExist(fd.error())) return false;
      return base::Fail(fd.error());
    }
    int err = FlockRetry(fd->get(), LOCK_SH | LOCK_NB);
    if (err == EWOULDBLOCK) return true;
    if (err != 0) return base::Fail(FlockError(err));
    if (int unlockErr = FlockRetry(fd->get(), LOCK_UN); unlockErr != 0) return base::Fail(FlockError(unlockErr));
    return false;
  }();
  (void)root->Close();
  return result;
}

bool Busy(const base::Error& err) { return err.Errno() == EWOULDBLOCK; }

}  // namespace velmor::publock
