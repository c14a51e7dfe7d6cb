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
  friend base::Result<Lock> acquire(const std::string&, std::string_view, bool, bool);
  explicit Lock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Exclusive, waiting as long as it takes.
base::Result<Lock> Acquire(const std::string& dir, std::string_view key);
// Shared, waiting as long as it takes.
base::Result<Lock> AcquireShared(const std::string& dir, std::string_view key);
// Exclusive without waiting: a held lock fails at once with an error that
// Busy recognises.
base::Result<Lock> TryAcquire(const std::string& dir, std::string_view key);

// As Acquire and AcquireShared, but the wait ends with the context's error
// when it is cancelled or its deadline passes.
base::Result<Lock> Acquire(const base::Context& ctx, const std::string& dir, std::string_view key);
base::Result<Lock> AcquireShared(const base::Context& ctx, const std::string& dir, std::string_view key);

// The body of the acquisitions above.
base::Result<Lock> acquire(const std::string& dir, std::string_view key, bool shared, bool nonblocking);

// Whether someone holds the lock exclusively right now. Creates nothing;
// a lock held only shared answers false.
base::Result<bool> Held(const std::string& dir, std::string_view key);

// Whether err is (or wraps) the would-block error of a non-blocking
// attempt.
bool Busy(const base::Error& err);

// The lock file of a key, relative to dir: ".publication-locks/<hex>.lock".
std::string lockFileName(std::string_view key);

}  // namespace velmor::publock
