// Named advisory locks shared by every process of the program and by
// side-by-side runtimes of other releases. A lock is named by a directory
// and a key; its file is <dir>/.publication-locks/<sha256 hex of key>.lock
// and that derivation is an on-disk format: never change it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::publock {

// A held lock: the open lock file carrying a flock. Released by Close, by
// destruction, or when the process ends. Move-only.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Releases the lock and closes the file; a no-op on an empty Lock. When
  // both steps fail, the release error is returned.
  base::Status Close();
  bool held() const { return fd_.valid(); }

 private:
  friend base::Result<Lock> take(const base::Context*, const std::string&, std::string_view, bool);
  explicit Lock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Exclusive: waits while another holds the lock, and ends with the
// context's error when it is cancelled or its deadline passes.
base::Result<Lock> Acquire(const base::Context& ctx, const std::string& dir, std::string_view key);
// Shared, waiting as Acquire does.
base::Result<Lock> AcquireShared(const base::Context& ctx, const std::string& dir, std::string_view key);
// Exclusive without waiting: a held lock fails at once with an error that
// Busy recognises and that tells the user another command holds it.
base::Result<Lock> TryAcquire(const std::string& dir, std::string_view key);

// Takes a flock on an open descriptor, waiting while others hold it. The
// wait ends with the context's error when the context ends; a failure of
// the lock call itself is its bare errno text with the errno kept. For
// lock files outside this package's naming (the credential store's).
base::Status LockFile(const base::Context& ctx, int fd, bool shared);

// Whether someone holds the lock exclusively right now. Creates nothing;
// a lock held only shared answers false.
base::Result<bool> Held(const std::string& dir, std::string_view key);

// Whether err is (or wraps) the would-block error of a non-blocking
// attempt.
bool Busy(const base::Error& err);

// The lock file of a key, relative to dir: ".publication-locks/<hex>.lock".
std::string lockFileName(std::string_view key);

}  // namespace velmor::publock
