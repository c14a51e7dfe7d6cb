/*
 * Copies a tree between two confined roots and removes trees by path or by a name below a root. A
 * copy writes the contents first and sets the directory modes in a second step. Both removals
 * split off the last element, open its parent and delete the name relative to that descriptor
 * through removeAt.
 */
#include "buildstate/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/remove_tree.h"
#include "buildstate/copy_walk.h"

namespace velmor::buildstate {
namespace tree_copy_cpp {

// The kit's removal follows no link and makes read-only directories ours
// before emptying them, as a tree copied from a build may hold. A name
// already gone counts as removed: the caller only wants it not there.
base::Status removeAt(int dir, const std::string& name, const std::string& shown) {
  base::Status removed = base::RemoveTreeAt(dir, name);
  if (removed || base::IsNotExist(removed.error())) return base::Ok();
  return base::Wrapped(removed.error(), "remove " + shown);
}

}  // namespace tree_copy_cpp

base::Status CopyRootTree(const base::Context& ctx, const base::ConfinedRoot& source, const base::ConfinedRoot& dest,
                          const CopyLimits& limits) {
  const internal::CopyRules rules{.source_noun = "source", .limit_noun = "build output", .limits = limits};
  // A failure returns at once, before any modes are applied; nothing here clears what dest already
  // received.
  VELMOR_ASSIGN(internal::CopyResult copied, internal::CopyTree(ctx, source.fd(), dest.fd(), rules));
  VELMOR_TRY(internal::ApplyModes(ctx, dest, copied.modes));
  // Directories do not count, so a tree of empty directories fails here, after they were created
  // in dest.
  if (copied.files == 0) return base::Fail("build produced an empty dist/");
  return base::Ok();
}

base::Status RemoveTree(const std::string& path) {
  // Trailing slashes go first, so "/x/stage//" splits into "/x" and "stage". A lone "/" is kept,
  // yields an empty name and is refused below.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return base::Fail(base::Error::Errno("remove", path, EINVAL));
  // Links in the parent path are followed; only the last element is protected. O_PATH needs no
  // read permission on the parent.
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::Errno("open", parent, errno));
  }
  base::UniqueFd dir(fd);
  return tree_copy_cpp::removeAt(dir.get(), name, path);
}

base::Status RemoveTreeBelow(const base::ConfinedRoot& root, std::string_view relv) {
  std::string rel(relv);
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  const auto slash = rel.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // An absolute "/x" has an empty parent and is refused here. "../kept" passes this test, and it
  // is the confined open of ".." that must refuse it.
  if (parent.empty() || name.empty() || name == "." || name == "..") {
    return base::Fail(base::Error::Errno("remove", rel, EINVAL));
  }
  auto dir = root.OpenFile(parent, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return base::Ok();
    return base::Fail(dir.error());
  }
  return tree_copy_cpp::removeAt(dir->get(), name, rel);
}

}  // namespace velmor::buildstate
