#include "onboardreset/markers.h"

#include <cerrno>
#include <unistd.h>

#include "agentfiles/guarded_file.h"
#include "base/dir_read.h"
#include "base/files.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::onboardreset {

namespace markers_cpp {

// A store holds far fewer task records; the bound only keeps a hostile
// directory from taking the memory.
constexpr std::size_t kMaxTaskFiles = 1u << 20;

// The task record names of the store in sorted order: every "*.json" in
// tasks/, directories and odd names included, since each must be locked
// (and a name that is no handle refuses the reset).
base::Result<std::vector<std::string>> taskNames(const std::string& store) {
  auto names = base::ReadDirNames(paths::Join({store, "tasks"}), kMaxTaskFiles);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<std::string>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> out;
  for (std::string& n : *names)
    if (n.ends_with(".json")) out.push_back(std::move(n));
  return out;
}

}  // namespace markers_cpp

std::optional<storeRefusal> resetHold::Prepare(const std::string& store, base::Time now) {
  auto lock = managed::TryLock(store, managed::kResetLock);
  if (!lock) return storeRefusal{"reset lock", store, base::Error::Wrap(lock.error(), "take the onboarding reset lock")};
  locks_.push_back(std::move(*lock));

  const std::string marker = paths::Join({store, managed::kResetMarker});
  // A marker left by a reset that was killed is simply written again.
  if (auto read = agentfiles::ResetReadFile(marker); !read && !base::IsNotExist(read.error()))
    return storeRefusal{"reset lock", marker, read.error()};
  if (auto st = watch::Write(marker, true); !st) return storeRefusal{"reset lock", marker, st.error()};
  markers_.push_back(marker);

  auto names = markers_cpp::taskNames(store);
  if (!names) return storeRefusal{"active task", paths::Join({store, "tasks"}), names.error()};
  const managed::Store tasks{.root = store};
  for (const std::string& name : *names) {
    auto taskLock = tasks.Lock(std::string_view(name).substr(0, name.size() - 5));
    if (!taskLock)
      return storeRefusal{"active task", paths::Join({store, "tasks", name}),
                          base::Error::Wrap(taskLock.error(), "take the task lock")};
    locks_.push_back(std::move(*taskLock));
  }

  if (auto st = watch::Write(paths::Join({store, managed::kResetRecord}), now.UTC()); !st)
    return storeRefusal{"reset cutoff", store, st.error()};
  return std::nullopt;
}

void resetHold::Release() {
  for (const std::string& marker : markers_) {
    // Nothing useful follows a failed removal: the store opener clears a
    // marker whose lock is free, which it is in a moment.
    (void)::unlink(marker.c_str());
  }
  markers_.clear();
  for (publock::Lock& lock : locks_) (void)lock.Close();
  locks_.clear();
}

}  // namespace velmor::onboardreset
