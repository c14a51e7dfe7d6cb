#include "agentfiles/guarded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/userfile.h"

namespace velmor::agentfiles {

namespace guarded_file {

std::function<void(const std::string&)>& beforeSwap() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The file's directory, held open from the walk, and what was read.
struct Walked {
  base::ConfinedRoot dir;
  std::string name;
  ResetRead read;
};

// The components of a path after lexical cleaning ("." and empty components
// dropped, ".." taking back the component before it); a relative path may keep
// leading "..", which the confined walk then refuses.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!path.starts_with('/')) {
        out.emplace_back(part);
      }
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

std::string shown(bool absolute, const std::vector<std::string>& parts, std::size_t upto) {
  std::string out;
  for (std::size_t i = 0; i <= upto && i < parts.size(); ++i) {
    if (absolute || i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// A system error of one component, named by its whole path, with its errno
// kept so that callers can tell a missing file.
base::Error componentError(std::string_view op, const std::string& where, const base::Error& err) {
  int e = err.Errno();
  if (e == 0) return err;
  return base::Error::Errno(op, where, e);
}

// /var and /tmp are links into /private on some systems; those two are
// the system's, not the user's.
std::optional<std::string> systemLinkTarget(bool atRoot, const base::ConfinedRoot& root, const std::string& name) {
  if (!atRoot || (name != "var" && name != "tmp")) return std::nullopt;
  char buf[64];
  ssize_t n = ::readlinkat(root.fd(), name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  if (target != "/private/" + name && target != "private/" + name) return std::nullopt;
  return "/private/" + name;
}

// The refusal of a link at where on the way to path. A path that leads
// nowhere, link or not, is missing: a linked agent home is reported once,
// for the files it holds, not for every name looked for in it.
base::Error linkRefusal(const std::string& where, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Error::Errno("lstat", path, ENOENT);
  return base::Error::New(fmt::format("refusing symlink: {}", where));
}

base::Result<Walked> walk(const std::string& path) {
  if (path.empty()) return base::Fail(base::Error::Errno("lstat", path, ENOENT));
  bool absolute = path.starts_with('/');
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return base::Failf("not a regular file: {}", path);
  VELMOR_ASSIGN(base::ConfinedRoot dir, base::ConfinedRoot::Open(absolute ? "/" : "."));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    std::string where = shown(absolute, parts, i);
    if (name == "..") return base::Failf("refusing path outside the working directory: {}", path);
    auto st = dir.Stat(name);
    if (!st) return base::Fail(componentError("lstat", where, st.error()));
    if (S_ISLNK(st->st_mode)) {
      auto target = systemLinkTarget(absolute && i == 0, dir, name);
      if (!target) return base::Fail(linkRefusal(where, path));
      VELMOR_ASSIGN(dir, base::ConfinedRoot::Open(*target));
      continue;
    }
    auto next = dir.OpenDir(name);
    if (!next) {
      // Swapped for a link after the look: refused by the open all the same.
      if (next.error().Errno() == ELOOP) return base::Fail(linkRefusal(where, path));
      return base::Fail(componentError("open", where, next.error()));
    }
    dir = std::move(*next);
  }
  const std::string& name = parts.back();
  auto st = dir.Stat(name);
  if (!st) return base::Fail(componentError("lstat", path, st.error()));
  if (S_ISLNK(st->st_mode)) return base::Fail(linkRefusal(path, path));
  if (!S_ISREG(st->st_mode)) return base::Failf("not a regular file: {}", path);
  auto fd = dir.OpenFile(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().Errno() == ELOOP) return base::Fail(linkRefusal(path, path));
    return base::Fail(componentError("open", path, fd.error()));
  }
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  if (!S_ISREG(opened.st_mode)) return base::Failf("not a regular file: {}", path);
  auto bytes = base::ReadAll(fd->get(), kMaxGuardedFileBytes);
  if (!bytes) return base::Fail(base::Error::Wrap(bytes.error(), fmt::format("read {}", path)));
  Walked w;
  w.dir = std::move(dir);
  w.name = name;
  w.read.bytes = std::move(*bytes);
  w.read.perm = opened.st_mode & 0777;
  w.read.uid = opened.st_uid;
  w.read.gid = opened.st_gid;
  return w;
}

bool sameDirectory(const base::ConfinedRoot& a, const base::ConfinedRoot& b) {
  struct stat sa, sb;
  if (::fstat(a.fd(), &sa) != 0 || ::fstat(b.fd(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace guarded_file

base::Result<ResetRead> ResetReadFile(const std::string& path) {
  VELMOR_ASSIGN(guarded_file::Walked w, guarded_file::walk(path));
  return std::move(w.read);
}

base::Status ResetWriteFile(const std::string& path, std::string_view expected, std::string_view replacement,
                            mode_t perm) {
  VELMOR_ASSIGN(guarded_file::Walked first, guarded_file::walk(path));
  if (first.read.bytes != expected) return base::Failf("file changed during reset: {}", path);
  VELMOR_TRY(base::CheckReplaceable(path, first.read.uid, first.read.gid));
  base::Replacement how;
  how.mode = perm & 07777;
  how.keep_owner = true;
  how.uid = first.read.uid;
  how.gid = first.read.gid;
  how.temp_prefix = ".velmor-reset-";
  how.sync = false;
  how.last_check = [&]() -> base::Status {
    if (auto& hook = guarded_file::beforeSwap()) hook(path);
    VELMOR_ASSIGN(guarded_file::Walked again, guarded_file::walk(path));
    if (again.read.bytes != expected || !guarded_file::sameDirectory(first.dir, again.dir)) {
      return base::Failf("file changed during reset: {}", path);
    }
    return base::Ok();
  };
  return base::ReplaceInDirectory(first.dir, first.name, replacement, how);
}

base::Status ResetRemoveFile(const std::string& path, std::string_view expected) {
  VELMOR_ASSIGN(guarded_file::Walked w, guarded_file::walk(path));
  if (w.read.bytes != expected) return base::Fail("file changed during reset");
  if (::unlinkat(w.dir.fd(), w.name.c_str(), 0) != 0) return base::Fail(base::Error::Errno("remove", path, errno));
  return base::Ok();
}

namespace internal {
void SetBeforeGuardedSwapForTesting(std::function<void(const std::string&)> hook) {
  guarded_file::beforeSwap() = std::move(hook);
}
}  // namespace internal

}  // namespace velmor::agentfiles
