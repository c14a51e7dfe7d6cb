/*
 * Packs the installed SDK packages and everything they depend on at run time. Starting from the
 * seed directories, it takes a package from a queue, sends its files to the caller's add function,
 * reads the dependencies in its package.json, and queues the directories they resolve to.
 * Resolution climbs from the depending package towards the project root, as Node does. Every
 * access goes through the confined root, and the first failure ends the whole run.
 */
#include "pack/sdk_closure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/dir_read.h"
#include "base/json.h"
#include "base/text.h"
#include "pack/config.h"

namespace velmor::pack {

namespace sdk_closure {

constexpr std::string_view kSeeds[] = {"node_modules/@ferrowick/sdk", "node_modules/@quillon/sdk"};
// package.json files of real packages stay far below this.
constexpr std::size_t kMaxPackageJSONBytes = 16 << 20;
// Real installs reach a few thousand packages; links inside node_modules
// can make a layout whose lexical paths never repeat, which this ends.
constexpr std::size_t kMaxClosureDirs = 100000;

// A "." directory adds no prefix, so one place is always spelled one way: "a", never "./a". The
// visited set and the inventory compare paths as text.
std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// A path's parent, "." for a single element.
std::string Parent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// Status of rel with links inside the root followed.
base::Result<struct stat> StatFollow(const base::ConfinedRoot& root, const std::string& rel) {
  // O_PATH yields a descriptor that is only good for queries such as fstat, so no read permission
  // on the file is needed and a FIFO cannot block.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(rel, O_PATH));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", rel, errno));
  return st;
}

// Any failure counts as "not a directory", so a missing or unreachable candidate is passed over
// without an error.
bool IsDirFollow(const base::ConfinedRoot& root, const std::string& rel) {
  auto st = StatFollow(root, rel);
  return st && S_ISDIR(st->st_mode);
}

// npm names: "name" or "@scope/name", each element a plain name.
bool IsNPMName(std::string_view name) {
  // The name becomes part of a path, so separators and dot elements have to be refused here.
  // "@scope/x" and "x" pass; "a/b", "@scope" and "../x" do not.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::vector<std::string> parts = base::Split(name, "/");
  if (parts.size() == 2 && !parts[0].starts_with('@')) return false;
  if (parts.size() == 1 && parts[0].starts_with('@')) return false;
  if (parts.size() > 2) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == ".." || p == "@") return false;
  }
  return true;
}

// The same directory as the root itself: a package linked back to the
// project would pack the project again under its link.
base::Result<bool> IsProjectDir(const base::ConfinedRoot& root, const std::string& rel) {
  // Device and inode are compared because the linked directory has a different path from the root.
  VELMOR_ASSIGN(struct stat st, StatFollow(root, rel));
  struct stat top;
  if (::fstat(root.fd(), &top) != 0) return base::Fail(base::Error::Errno("stat", root.path(), errno));
  return st.st_dev == top.st_dev && st.st_ino == top.st_ino;
}

// Sends every file below dir to add, depth first in byte order, leaving
// out directories named node_modules. dir itself may be reached through
// a link; below it nothing is followed (add refuses links).
base::Status WalkPackage(const base::ConfinedRoot& root, const std::string& dir, const AddFileFunc& add) {
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Opens a directory and pushes its frame. The push can invalidate references into the stack, so
  // the loop below copies the path out first and does not touch top afterwards.
  auto open = [&](const std::string& rel, bool follow) -> base::Status {
    VELMOR_ASSIGN(base::UniqueFd fd,
                  root.OpenFile(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    VELMOR_ASSIGN(auto names, base::ReadDirNamesAt(fd.get(), rel, base::ConfinedRoot::kReadDirEntries));
    stack.push_back(Frame{rel, std::move(names)});
    return base::Ok();
  };
  VELMOR_TRY(open(dir, true));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string path = Join(top.dir, top.names[top.next++]);
    VELMOR_ASSIGN(struct stat st, root.Stat(path));
    if (S_ISDIR(st.st_mode)) {
      // Nested installs are left to the dependency queue, which packs only what a package.json
      // asks for. The starting directory is not tested here, only the directories below it.
      if (path.substr(path.rfind('/') + 1) == "node_modules") continue;
      VELMOR_TRY(open(path, false));
      continue;
    }
    VELMOR_TRY(add(path));
  }
  return base::Ok();
}

}  // namespace sdk_closure

using namespace sdk_closure;

// Returns the dependency names sorted, so the order of packing does not follow the order in the
// file. A missing package.json, or one whose dependencies are absent or null, gives an empty list.
// Version values must be strings but are otherwise unused.
base::Result<std::vector<std::string>> ReadPackageJSONDependencies(const base::ConfinedRoot& root,
                                                                   const std::string& path) {
  auto fd = root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::vector<std::string>{};
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  auto data = base::ReadAll(fd->get(), kMaxPackageJSONBytes);
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "read " + path));
  auto doc = base::Parse(*data);
  if (!doc) return base::Fail(base::Error::Wrapf(doc.error(), "parse " + path + ": " + doc.error().message()));
  if (!doc->is_object()) return base::Failf("parse {}: package.json is not a JSON object", path);
  std::vector<std::string> names;
  auto deps = doc->find("dependencies");
  if (deps == doc->end() || deps->is_null()) return names;
  if (!deps->is_object()) return base::Failf("parse {}: dependencies is not an object", path);
  for (auto it = deps->begin(); it != deps->end(); ++it) {
    if (!it.value().is_string()) return base::Failf("parse {}: dependency {} is not a string", path, base::Quote(it.key()));
    names.push_back(it.key());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the nearest installed copy, or an empty string when there is none. For "c" needed by
// "node_modules/a/node_modules/b" it tries node_modules/c below b, then below each parent in turn,
// and finally the top-level "node_modules/c". A copy nested in a therefore wins over the top-level
// one.
base::Result<std::string> ResolveNodeModule(const base::ConfinedRoot& root, const std::string& dir,
                                            std::string_view name, std::string_view from_file) {
  if (!IsNPMName(name)) {
    return base::Failf("{} depends on {}, which is not an npm package name", from_file, base::Quote(name));
  }
  std::vector<std::string> candidates;
  auto push = [&](const std::string& base) {
    std::string c = manifest::CleanPath(Join(Join(base, "node_modules"), name));
    // Different bases can give the same candidate: when dir is ".", the first and last push
    // coincide.
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
  };
  push(dir);
  for (std::string p = Parent(dir); !p.empty() && p != "."; p = Parent(p)) push(p);
  push(".");
  for (const std::string& c : candidates) {
    if (IsDirFollow(root, c)) return c;
  }
  return std::string();
}

// Works breadth first from whichever seeds are installed. With none of them present it adds
// nothing and succeeds.
base::Status AppendRuntimeSDKNodeModules(const base::ConfinedRoot& root, const AddFileFunc& add) {
  std::deque<std::string> queue;
  for (std::string_view seed : kSeeds) {
    if (IsDirFollow(root, std::string(seed))) queue.emplace_back(seed);
  }
  std::set<std::string> visited;
  while (!queue.empty()) {
    std::string dir = std::move(queue.front());
    queue.pop_front();
    // Two packages can queue a shared dependency before it is visited, so the check belongs here
    // as well as at the push. Without it the files would be added twice, and cycles between
    // packages are cut at the same point.
    if (!visited.insert(dir).second) continue;
    if (visited.size() > kMaxClosureDirs) {
      return base::Failf("SDK module closure reaches more than {} package directories", kMaxClosureDirs);
    }
    // Must precede the walk, which would otherwise already have added project files under the
    // link's path.
    VELMOR_ASSIGN(bool loops, IsProjectDir(root, dir));
    if (loops) return base::Failf("SDK module directory {} resolves to the project directory", dir);
    VELMOR_TRY(WalkPackage(root, dir, add));
    std::string manifest = dir + "/package.json";
    VELMOR_ASSIGN(std::vector<std::string> deps, ReadPackageJSONDependencies(root, manifest));
    for (const std::string& name : deps) {
      VELMOR_ASSIGN(std::string found, ResolveNodeModule(root, dir, name, manifest));
      // An unresolved dependency is skipped, not reported. The result is the path as spelled,
      // without resolving links, so a directory reachable by two paths is packed under both.
      if (!found.empty() && !visited.contains(found)) queue.push_back(std::move(found));
    }
  }
  return base::Ok();
}

}  // namespace velmor::pack
