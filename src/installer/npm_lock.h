// The installer's lock directories ("<path>.lock"), shared with the npm
// launcher: held while the directory exists, never waited for.
//
// A holder we create records its process id and start time inside the
// directory, so that a run killed outright does not lock every later run
// out: a later run that finds that holder gone takes the lock over. A lock
// directory without such a record (the launcher's) is never broken.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace velmor::installer {

// A held lock directory; released at scope end if not before.
class npmLock {
 public:
  npmLock() = default;
  explicit npmLock(std::string dir) : dir_(std::move(dir)) {}
  npmLock(npmLock&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  npmLock& operator=(npmLock&& other) noexcept;
  npmLock(const npmLock&) = delete;
  npmLock& operator=(const npmLock&) = delete;
  ~npmLock();

  bool held() const { return !dir_.empty(); }
  // Removes the lock directory; a second call does nothing.
  base::Status release();

 private:
  std::string dir_;
};

// Takes "<path>.lock" (parents made 0700, the directory 0700). Held by a
// live holder, or not creatable: "lock <path>: <error>" at once.
base::Result<npmLock> npmSetupLock(const std::string& path);

}  // namespace velmor::installer
