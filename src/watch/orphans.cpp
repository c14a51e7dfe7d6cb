#include "watch/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "base/dir_read.h"
#include "base/files.h"

namespace velmor::watch {
namespace orphans {
namespace {

// A state directory holds one record per session or repository, and a
// kind directory is swept again a minute later: more than this is left.
constexpr std::size_t kListed = 100000;

bool temporaryName(std::string_view name) { return name.starts_with(".watch-") || name.starts_with(".snapshot-"); }

// Sweeps the directory open at dirfd; each subdirectory is handed to
// into, when given.
std::size_t sweep(int dirfd, const std::string& path, const base::Time& cutoff,
                  const std::function<void(std::string_view)>& into) {
  std::size_t removed = 0;
  // Over the bound the rest waits for the next sweep.
  (void)base::ReadDirAt(dirfd, path, kListed, [&](const base::DirEntryView& e) -> base::Status {
    const bool temporary = temporaryName(e.name);
    if (!temporary && !(into && (e.type == DT_DIR || e.type == DT_UNKNOWN) && !e.name.starts_with("."))) {
      return base::Ok();
    }
    const std::string name(e.name);
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Ok();
    if (!temporary) {
      if (S_ISDIR(st.st_mode)) into(e.name);
      return base::Ok();
    }
    if (!S_ISREG(st.st_mode) || base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= cutoff) return base::Ok();
    // A failed removal is left for the next sweep.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
    return base::Ok();
  });
  return removed;
}

}  // namespace
}  // namespace orphans

std::size_t SweepOrphanTemporaries(const std::string& dir, const base::Time& now) {
  const base::Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kOrphanTemporaryAge));
  base::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return 0;
  std::size_t removed = 0;
  removed += orphans::sweep(root.get(), dir, cutoff, [&](std::string_view name) {
    const std::string sub(name);
    base::UniqueFd d(::openat(root.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d) removed += orphans::sweep(d.get(), dir + "/" + sub, cutoff, nullptr);
  });
  return removed;
}

}  // namespace velmor::watch
