/*
 * Puts a finished temporary file under its final name, by rename or by hard link and unlink. File
 * data is flushed first, then the directories whose entries changed. Each flush, rename, link and
 * unlink passes a Failpoint beforehand, and the first error ends the sequence with the later steps
 * not run.
 */
#include "rootreplace/rootreplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rootreplace/failpoint.h"

namespace velmor::rootreplace {

FailpointHook failpoint_hook = nullptr;

namespace {
std::string_view ParentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
}
}  // namespace

namespace internal {

base::Status SyncFile(const base::ConfinedRoot& root, std::string_view name) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  VELMOR_TRY(Failpoint("fsync"));
  if (::fsync(fd.get()) != 0) return base::Fail(base::Error::Errno("fsync", name, errno));
  return base::Ok();
}

// Names in one directory cost one flush: "d/a" and "d/b" flush "d" once, "t2" and "d/target" flush
// "." and "d".
base::Status SyncParents(const base::ConfinedRoot& root, std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> done;
  for (auto n : names) {
    auto parent = ParentOf(n);
    bool seen = false;
    for (auto d : done) seen = seen || d == parent;
    if (seen) continue;
    done.push_back(parent);
    VELMOR_TRY(SyncDirectory(root, parent));
  }
  return base::Ok();
}

}  // namespace internal

base::Status SyncDirectory(const base::ConfinedRoot& root, std::string_view dir) {
  VELMOR_TRY(Failpoint("fsync-dir"));
  return root.SyncDir(dir);
}

base::Status Mutable(const base::ConfinedRoot& root, std::string_view temp, std::string_view target) {
  VELMOR_TRY(internal::SyncFile(root, temp));
  VELMOR_TRY(Failpoint("rename"));
  VELMOR_TRY(root.Rename(temp, target));
  return internal::SyncParents(root, {temp, target});
}

base::Status Immutable(const base::ConfinedRoot& root, std::string_view temp, std::string_view target) {
  VELMOR_TRY(internal::SyncFile(root, temp));
  VELMOR_TRY(Failpoint("link"));
  VELMOR_TRY(root.Link(temp, target));
  // The new name must be durable before the old one goes, or a crash could lose both.
  VELMOR_TRY(internal::SyncParents(root, {temp, target}));
  VELMOR_TRY(Failpoint("unlink"));
  VELMOR_TRY(root.Unlink(temp));
  return internal::SyncParents(root, {temp, target});
}

}  // namespace velmor::rootreplace
