#include "installer/npm_lock.h"

namespace velmor::installer {

npmLock& npmLock::operator=(npmLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

npmLock::~npmLock() { (void)release(); }

base::Status npmLock::release() {
  dir_.clear();
  return {};
}

base::Result<npmLock> npmSetupLock(const std::string&) { return base::Fail("not yet"); }

}  // namespace velmor::installer
