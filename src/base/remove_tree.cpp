#include "base/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/dir_read.h"
#include "base/files.h"

namespace velmor::base {

namespace remove_tree {

// Deeper than any tree a build or an archive leaves; the bound keeps a
// hostile tree from exhausting the stack.
constexpr int kMaxDepth = 4096;
// As ConfinedRoot::ReadDir: only a directory someone else filled comes
// near it.
constexpr std::size_t kMaxEntries = 1000000;

Result<UniqueFd> OpenDirNoFollow(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open", name, errno));
  return UniqueFd(fd);
}

Status RemoveAt(int dir, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Errno("lstat", name, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(Error::Errno("unlink", name, errno));
    return Ok();
  }
  if (depth > kMaxDepth) return Fail("directory tree too deep to remove");
  {
    auto sub = OpenDirNoFollow(dir, name);
    if (!sub && sub.error().Errno() == EACCES) {
      // Without read permission the directory cannot be listed: make it
      // ours first. fchmodat never follows here: name is a directory.
      if (::fchmodat(dir, name.c_str(), 0700, 0) != 0) return Fail(Error::Errno("chmod", name, errno));
      sub = OpenDirNoFollow(dir, name);
    }
    if (!sub) return Fail(sub.error());
    // Write and search permission to unlink what it holds. Someone else's
    // directory may still let us empty it: when the change is refused the
    // removals below report what really stands in the way.
    if ((st.st_mode & 07777) != 0700) (void)::fchmod(sub->get(), 0700);
    VELMOR_ASSIGN(std::vector<std::string> names, ReadDirNamesAt(sub->get(), name, kMaxEntries));
    for (const auto& n : names) VELMOR_TRY(RemoveAt(sub->get(), n, depth + 1));
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Fail(Error::Errno("rmdir", name, errno));
  return Ok();
}

}  // namespace remove_tree

Status RemoveTreeAt(int dirfd, const std::string& name) { return remove_tree::RemoveAt(dirfd, name, 0); }

}  // namespace velmor::base
