#include "distpublish/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "base/dir_read.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "rootreplace/failpoint.h"

namespace velmor::distpublish {

namespace tree_cpp {

// A dist tree deeper than this is not one a build wrote.
constexpr int kMaxDepth = 4096;

std::string Child(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

// Walks the directory open at dir (rel its path in the tree, "" for the
// top), one descriptor per level, and notes whether a regular file was
// seen.
base::Status Walk(int dir, const std::string& rel, std::string_view top, int depth, bool* has_file) {
  VELMOR_ASSIGN(std::vector<std::string> names,
                base::ReadDirNamesAt(dir, rel.empty() ? top : std::string_view(rel), base::ConfinedRoot::kReadDirEntries));
  for (const auto& n : names) {
    std::string path = Child(rel, n);
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(base::Error::Errno("lstat", path, errno));
    if (S_ISLNK(st.st_mode)) return base::Failf("contains symlink {}", base::Quote(path));
    if (S_ISREG(st.st_mode)) {
      *has_file = true;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::Failf("contains non-regular file {}", base::Quote(path));
    if (depth >= kMaxDepth) return base::Failf("directory tree too deep at {}", base::Quote(path));
    int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return base::Fail(base::Error::Errno("open", path, errno));
    base::UniqueFd owned(sub);
    VELMOR_TRY(Walk(owned.get(), path, top, depth + 1, has_file));
  }
  return base::Ok();
}

}  // namespace tree_cpp

base::Result<EntryKind> entryKind(const base::ConfinedRoot& dir, std::string_view name) {
  auto st = dir.Stat(name);
  if (!st) {
    if (base::IsNotExist(st.error())) return EntryKind::kAbsent;
    return base::Fail(st.error());
  }
  return S_ISDIR(st->st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
}

base::Status removeEntry(const base::ConfinedRoot& dir, std::string_view name) {
  VELMOR_TRY(rootreplace::Failpoint("remove-tree"));
  // name is one element, so dir's own descriptor is its parent and nothing
  // on the way is resolved.
  auto s = base::RemoveTreeAt(dir.fd(), std::string(name));
  if (!s && base::IsNotExist(s.error())) return base::Ok();
  if (!s) return base::Wrapped(s.error(), fmt::format("remove {}", name));
  return s;
}

base::Status validateRootedDist(const base::ConfinedRoot& project, std::string_view name) {
  VELMOR_ASSIGN(struct stat st, project.Stat(name));
  if (S_ISLNK(st.st_mode)) return base::Failf("contains symlink {}", base::Quote("."));
  int fd = ::openat(project.fd(), std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("open", name, errno));
  base::UniqueFd top(fd);
  bool has_file = false;
  VELMOR_TRY(tree_cpp::Walk(top.get(), "", name, 0, &has_file));
  if (!has_file) return base::Fail("is empty");
  return base::Ok();
}

}  // namespace velmor::distpublish
