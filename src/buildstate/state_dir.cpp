#include "buildstate/state_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "paths/paths.h"

namespace velmor::buildstate {

base::Result<std::string> ResolveBuildStateDir(std::string_view setting, const base::Environment& env) {
  std::string path(setting);
  if (path.empty()) {
    VELMOR_ASSIGN(std::string cache, paths::CacheDir(env));
    path = paths::Join({cache, "build-state"});
  }
  VELMOR_ASSIGN(path, paths::Absolute(path));

  // The deepest ancestor that exists carries the links; the rest is
  // appended as written, outermost first.
  std::vector<std::string> missing;
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Fail(base::Error::Errno("lstat", path, errno));
    std::string::size_type slash = path.find_last_of('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (parent == path) return base::Fail("cannot resolve build state path");
    missing.push_back(path.substr(slash + 1));
    path = std::move(parent);
  }
  VELMOR_ASSIGN(std::string out, paths::ResolveLinks(path));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = paths::Join({out, *it});
  return out;
}

}  // namespace velmor::buildstate
