#include "managed/store_open.h"

#include <cerrno>
#include <unistd.h>

#include "base/files.h"
#include "managed/store.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::managed {

const base::Error& ErrResetInProgress() {
  static const base::Error e = base::Error::Sentinel("onboarding reset is in progress; retry after it completes");
  return e;
}

base::Result<std::string> StoreLocation(const base::Environment& env) {
  VELMOR_ASSIGN(std::string dir, paths::ConfigRoot(env));
  return paths::Join({dir, "managed"});
}

namespace store_open_cpp {

// A reset writes its marker only while holding its lock and removes the
// marker before letting the lock go, so a marker whose lock is free was
// left by a reset that was killed. Such a reset changed nothing yet that
// needs it (it writes the cutoff before any change, and the cutoff stays
// valid without the marker), so removing the marker is safe; without that
// the store would stay closed until the next reset.
base::Status clearStaleMarker(const std::string& root, const std::string& marker) {
  auto lock = publock::TryAcquire(root, kResetLock);
  if (!lock) {
    if (publock::Busy(lock.error())) return base::Fail(ErrResetInProgress());
    return base::Fail(lock.error());
  }
  base::Status removed = base::Ok();
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) removed = base::Fail(base::Error::Errno("remove", marker, errno));
  // A failed release only loses a lock the process end gives up anyway.
  (void)lock->Close();
  return removed;
}

}  // namespace store_open_cpp

base::Status OpenStoreAt(const std::string& root) {
  const std::string marker = paths::Join({root, kResetMarker});
  if (auto st = base::Lstat(marker); st) {
    VELMOR_TRY(store_open_cpp::clearStaleMarker(root, marker));
  } else if (!base::IsNotExist(st.error())) {
    return base::Fail(st.error());
  }
  return Store{.root = root}.Init();
}

base::Result<std::string> OpenStore(const base::Environment& env) {
  VELMOR_ASSIGN(std::string root, StoreLocation(env));
  VELMOR_TRY(OpenStoreAt(root));
  return root;
}

base::Result<publock::Lock> TryLock(const std::string& dir, std::string_view name) {
  return publock::TryAcquire(dir, name);
}

base::Result<base::Time> ResetCutoff(const std::string& root) {
  base::Time cutoff;
  if (auto st = watch::Read(paths::Join({root, kResetRecord}), cutoff); !st) {
    if (base::IsNotExist(st.error())) return base::Time{};
    return base::Fail(base::Error::Wrap(st.error(), "read onboarding reset record"));
  }
  return cutoff;
}

}  // namespace velmor::managed
