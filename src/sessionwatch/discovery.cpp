#include "sessionwatch/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/dir_read.h"
#include "base/files.h"
#include "git/toplevel.h"
#include "paths/paths.h"
#include "sessionwatch/git_runner.h"

namespace velmor::sessionwatch {
namespace discovery_cpp {

// An entry that is gone (or is no longer a directory) by the time the walk
// reaches it: the tree changed under the walk, which the next scan sees.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The directories that must never be a root: "/", the home directory and
// every directory above it. Taking one would capture (and upload) every
// file of the user's home.
class ShelteredRoots {
 public:
  explicit ShelteredRoots(const base::Environment& env) {
    auto home = paths::HomeDir(env);
    if (!home || home->empty() || (*home)[0] != '/') return;
    add(paths::Clean(*home));
    if (auto resolved = paths::ResolveLinks(*home)) add(*resolved);
  }

  bool Refuses(std::string_view dir) const {
    if (dir == "/") return true;
    for (const auto& home : homes_) {
      if (home == dir) return true;
      if (home.size() > dir.size() && home.starts_with(dir) && home[dir.size()] == '/') return true;
    }
    return false;
  }

 private:
  void add(std::string dir) {
    if (std::find(homes_.begin(), homes_.end(), dir) == homes_.end()) homes_.push_back(std::move(dir));
  }
  std::vector<std::string> homes_;
};

// The type of the entry name in the directory open at fd, not following
// a link; 0 when it cannot be told (gone).
mode_t entryType(int fd, const base::DirEntryView& e) {
  switch (e.type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return S_IFIFO;  // something else that is neither walked nor a ".git"
  }
  struct stat st {};
  std::string name(e.name);
  if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

std::string child(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

// Walks the tree at start (absolute, links resolved) in lexical order,
// never through a link and never into a skipped directory below start.
// Watches every directory when watcher is set; collects the directories
// that hold a ".git" (directory or file) in gitDirs when it is set.
base::Status walk(const base::Context& ctx, const std::string& start, base::FileWatcher* watcher,
                  std::vector<std::string>* gitDirs) {
  std::vector<std::string> stack{start};
  std::vector<std::string> subdirs;
  bool isStart = true;
  for (; !stack.empty(); isStart = false) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    std::string dir = std::move(stack.back());
    stack.pop_back();
    base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (!isStart && vanished(err)) continue;
      return base::Fail(base::Error::Errno("open", dir, err));
    }
    if (watcher != nullptr) {
      // Watched before it is listed: an entry made after the listing still
      // raises an event.
      if (base::Status st = watcher->Add(dir); !st) {
        if (!isStart && vanished(st.error().Errno())) continue;
        return st;
      }
    }
    bool hasGit = false;
    subdirs.clear();
    base::DirStream entries(fd.get(), dir);
    for (;;) {
      VELMOR_ASSIGN(std::optional<base::DirEntryView> e, entries.Next());
      if (!e) break;
      if (e->name == ".git") {
        mode_t t = entryType(fd.get(), *e);
        hasGit = t == S_IFDIR || t == S_IFREG;
        continue;
      }
      if (skippedDirectoryName(e->name)) continue;
      if (e->type != DT_DIR && e->type != DT_UNKNOWN) continue;
      if (entryType(fd.get(), *e) == S_IFDIR) subdirs.emplace_back(e->name);
    }
    if (hasGit && gitDirs != nullptr) gitDirs->push_back(dir);
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    for (auto& name : subdirs) stack.push_back(child(dir, name));
  }
  return base::Ok();
}

// The directory made absolute with its links resolved.
base::Result<std::string> resolvedDirectory(const std::string& dir) {
  VELMOR_ASSIGN(std::string abs, paths::Absolute(dir));
  return paths::ResolveLinks(abs);
}

}  // namespace discovery_cpp

bool skippedDirectoryName(std::string_view name) {
  return name == ".git" || name == ".venv" || name == ".cache" || name == "__pycache__" || name == "node_modules";
}

const base::Error& ErrNotWorktree() {
  static const base::Error e = base::Error::Sentinel("not a Git worktree");
  return e;
}

base::Result<std::string> Root(const base::Context& ctx, const base::Environment& env, const std::string& dir) {
  VELMOR_ASSIGN(std::string resolved, discovery_cpp::resolvedDirectory(dir));
  // The plain layouts are read from the repository's files: discovery asks
  // once per ".git" it meets, and a git start costs more than the rest.
  if (!ctx.Done()) {
    if (auto top = git::discoverTopLevel(resolved)) return paths::ResolveLinks(*top);
  }
  git::Call call = filesystemGit(resolved, {"rev-parse", "--show-toplevel"});
  call.discard_stderr = true;
  auto res = git::Run(ctx, env, call);
  if (!res) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    return base::Fail(ErrNotWorktree());
  }
  std::string_view top = res->stdout_data;
  // Only git's own line end goes: a directory name may end in white space.
  if (top.ends_with('\n')) top.remove_suffix(1);
  if (top.empty()) return base::Fail(ErrNotWorktree());
  return paths::ResolveLinks(std::string(top));
}

base::Status watchDirectories(const base::Context& ctx, base::FileWatcher& watcher, const std::string& dir) {
  VELMOR_ASSIGN(std::string resolved, discovery_cpp::resolvedDirectory(dir));
  return discovery_cpp::walk(ctx, resolved, &watcher, nullptr);
}

base::Result<std::vector<std::string>> discoverAndWatch(const base::Context& ctx, const base::Environment& env,
                                                        const std::string& dir, base::FileWatcher* watcher) {
  VELMOR_ASSIGN(std::string start, discovery_cpp::resolvedDirectory(dir));
  const discovery_cpp::ShelteredRoots sheltered(env);
  std::set<std::string> roots;
  if (auto top = Root(ctx, env, start)) {
    if (!sheltered.Refuses(*top)) roots.insert(std::move(*top));
  } else if (top.error().Is(ErrNotWorktree())) {
    if (!sheltered.Refuses(start)) roots.insert(start);
  } else {
    return base::Fail(top.error());
  }
  std::vector<std::string> gitDirs;
  VELMOR_TRY(discovery_cpp::walk(ctx, start, watcher, &gitDirs));
  for (const auto& candidate : gitDirs) {
    if (roots.contains(candidate) || sheltered.Refuses(candidate)) continue;
    auto top = Root(ctx, env, candidate);
    if (!top) {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      continue;
    }
    if (*top == candidate) roots.insert(candidate);
  }
  return std::vector<std::string>(roots.begin(), roots.end());
}

base::Result<std::vector<std::string>> DiscoverRepositories(const base::Context& ctx, const base::Environment& env,
                                                            const std::string& dir) {
  return discoverAndWatch(ctx, env, dir, nullptr);
}

}  // namespace velmor::sessionwatch
