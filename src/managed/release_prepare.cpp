#include "managed/release_prepare.h"

namespace velmor::managed {

const base::Error& ErrPolicyChanged() {
  static const base::Error e =
      base::Error::Sentinel("bootstrap policy changed before activation; create a task for the new policy");
  return e;
}
const base::Error& ErrReleaseWithdrawn() {
  static const base::Error e = base::Error::Sentinel("selected release was withdrawn; choose an eligible replacement");
  return e;
}
const base::Error& ErrNoSelectedRelease() {
  static const base::Error e = base::Error::Sentinel("no selected release");
  return e;
}
const base::Error& ErrReleaseUnverified() {
  static const base::Error e = base::Error::Sentinel("selected release failed verification");
  return e;
}
const base::Error& ErrManagedProtocol() {
  static const base::Error e = base::Error::Sentinel("release does not implement managed protocol 2");
  return e;
}

base::Result<ReleaseState> PrepareRelease(const base::Context&, const Store&, Task&, bool, const std::string&,
                                          const ReleaseSteps&) {
  return base::Fail(ErrNoSelectedRelease());
}

base::Result<int64_t> ManagedProtocolOf(const base::Context&, const base::Environment&, const selfupdate::Verified&) {
  return base::Fail(ErrManagedProtocol());
}

}  // namespace velmor::managed
