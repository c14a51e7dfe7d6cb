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

// A lock we did not wait for is held by another of our commands: the
// bare system text ("resource temporarily unavailable") leaves the user
// guessing, so say who holds it and what to do, keeping the errno for Busy.
base::Error BusyError(int err) {
  return base::Error::WithPayload<base::SysError>(
      "another velmor command holds this state; retry when it has finished: " + base::ErrnoText(err),
      base::SysError{"flock", "", err});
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

base::Status LockFile(const base::Context& ctx, int fd, bool shared) {
  const int op = shared ? LOCK_SH : LOCK_EX;
  // flock cannot be interrupted by our cancellation, so poll without
  // blocking; the pause grows to keep an idle wait cheap.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    int err = FlockRetry(fd, op | LOCK_NB);
    if (err == 0) return base::Ok();
    if (err != EWOULDBLOCK) return base::Fail(FlockError(err));
    VELMOR_TRY(ctx.Sleep(pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Opens the lock file of a key and locks it: without waiting when ctx is
// null, else waiting as long as ctx lives.
base::Result<Lock> take(const base::Context* ctx, const std::string& dir, std::string_view key, bool shared) {
  // An ended wait makes nothing, not even the lock file.
  if (ctx != nullptr) {
    if (auto err = ctx->Err(); !err.empty()) return base::Fail(err);
  }
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(dir));
  const std::string rel = lockFileName(key);
  auto opened = [&]() -> base::Result<base::UniqueFd> {
    VELMOR_TRY(MkdirLockDir(root));
    auto fd = root.OpenFile(rel, O_RDWR | O_CREAT, 0600);
    if (!fd && base::IsNotExist(fd.error())) {
      // The lock directory went away between the two steps.
      VELMOR_TRY(MkdirLockDir(root));
      fd = root.OpenFile(rel, O_RDWR | O_CREAT, 0600);
    }
    return fd;
  }();
  // The directory handle only served the open; a failure to close it
  // changes nothing about the lock.
  (void)root.Close();
  if (!opened) return base::Fail(opened.error());
  if (ctx == nullptr) {
    if (int err = FlockRetry(opened->get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB); err != 0) {
      return base::Fail(err == EWOULDBLOCK ? BusyError(err) : FlockError(err));
    }
  } else {
    VELMOR_TRY(LockFile(*ctx, opened->get(), shared));
  }
  return Lock(std::move(*opened));
}

base::Result<Lock> Acquire(const base::Context& ctx, const std::string& dir, std::string_view key) {
  return take(&ctx, dir, key, false);
}

base::Result<Lock> AcquireShared(const base::Context& ctx, const std::string& dir, std::string_view key) {
  return take(&ctx, dir, key, true);
}

base::Result<Lock> TryAcquire(const std::string& dir, std::string_view key) { return take(nullptr, dir, key, false); }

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
  // The directory handle only served the probe.
  (void)root->Close();
  return result;
}

bool Busy(const base::Error& err) { return err.Errno() == EWOULDBLOCK; }

}  // namespace velmor::publock
