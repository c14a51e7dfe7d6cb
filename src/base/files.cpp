#include "base/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/crypto.h"
#include "base/dir_read.h"

namespace velmor::base {
namespace {

int RetryOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts the written temporary file tmp at path by exchanging the two and
// removing the old file, now at tmp. True when done; false, with nothing
// changed, when path is not a regular file or the file system cannot
// exchange: the caller then renames.
bool SwapIn(const std::string& tmp, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return true;
  // What was swapped out cannot be removed: put it back, and let the
  // rename fail or succeed as it would have.
  (void)::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  return false;
}

std::atomic<bool> force_walk{false};

Error EscapeError(std::string_view rel) {
  return Error::WithPayload<SysError>(fmt::format("openat {}: path escapes from parent", rel),
                                      SysError{"openat", std::string(rel), EXDEV});
}

// openat2 below dirfd with RESOLVE_BENEATH; -1 with errno set on failure.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates. O_TMPFILE holds
  // the bit of O_DIRECTORY, so it is compared whole.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; attempt++) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename somewhere on the system made the kernel
    // unsure that ".." stayed below the root; it asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 32)) continue;
    return -1;
  }
}

// The fallback without openat2: one component at a time, never following a
// symbolic link, ".." only back down to the root.
int OpenByWalk(int rootfd, const std::string& rel, int flags, mode_t mode, bool* escaped) {
  *escaped = false;
  if (!rel.empty() && rel[0] == '/') {
    *escaped = true;
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  for (std::size_t i = 0; i <= rel.size();) {
    auto j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) {
        *escaped = true;
        errno = EXDEV;
        return -1;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  // ".." was resolved lexically above: that is only sound because no
  // component may be a symbolic link.
  std::vector<UniqueFd> held;
  int dir = rootfd;
  if (parts.empty()) return ::openat(rootfd, ".", flags | O_CLOEXEC, mode);
  for (std::size_t k = 0; k + 1 < parts.size(); k++) {
    int fd = ::openat(dir, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    held.emplace_back(fd);
    dir = fd;
  }
  int fd;
  do {
    fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens rel below rootfd by whichever means the kernel offers.
Result<UniqueFd> OpenConfined(int rootfd, std::string_view relv, int flags, mode_t mode) {
  std::string rel(relv);
  if (rel.empty()) return Fail(Error::Errno("openat", rel, ENOENT));
  if (!force_walk.load()) {
    int fd = OpenBeneath(rootfd, rel, flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EXDEV) return Fail(EscapeError(rel));
    // Kernels without openat2 answer ENOSYS; container filters that do not
    // know the call often answer EPERM instead. The walk is as strict.
    if (errno != ENOSYS && errno != EPERM) return Fail(Error::Errno("openat", rel, errno));
  }
  bool escaped = false;
  int fd = OpenByWalk(rootfd, rel, flags, mode, &escaped);
  if (fd >= 0) return UniqueFd(fd);
  if (escaped) return Fail(EscapeError(rel));
  return Fail(Error::Errno("openat", rel, errno));
}

}  // namespace

namespace internal {
void ForceConfinedWalkForTesting(bool on) { force_walk.store(on); }
}  // namespace internal

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Status UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  int fd = release();
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::Errno("close", errno));
  return Ok();
}

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("file too large");
  return e;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error::Errno("mkdir", path, ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Errno("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = DirName(trimmed);
  if (parent != trimmed && parent != "." && parent != "/") VELMOR_TRY(MkdirAll(parent, mode));
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Errno("mkdir", path, err));
  }
  return Ok();
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd = RetryOpen(path.c_str(), flags, mode);
  if (fd < 0) return Fail(Error::Errno("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  return Open(path, flags | O_NOFOLLOW, mode);
}

Result<std::string> ReadAll(int fd, std::size_t limit) {
  std::string out;
  // A regular file is read straight into a string of its size: a state
  // record is then copied once, and its pages are touched once, which a
  // short-lived command (an agent's hook) pays for in page faults.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    if (limit != kNoLimit && limit + 1 < want) want = limit + 1;
    out.resize(want);
    ssize_t n;
    do {
      n = ::read(fd, out.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::Errno("read", errno));
    out.resize(static_cast<std::size_t>(n));
    if (limit != kNoLimit && out.size() > limit) return Fail(ErrTooLarge());
    if (n == 0) return out;
  }
  // The rest (a pipe, a file still growing, the end) goes through a
  // buffer on the stack; read touches only what it fills of it.
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    // Reading one byte past the limit is enough to know it was exceeded.
    if (limit != kNoLimit && limit - out.size() + 1 < want) want = limit - out.size() + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (limit != kNoLimit && out.size() > limit) return Fail(ErrTooLarge());
  }
}

Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit, bool nofollow) {
  VELMOR_ASSIGN(UniqueFd fd, Open(path, O_RDONLY | (nofollow ? O_NOFOLLOW : 0)));
  auto data = ReadAll(fd.get(), limit);
  if (!data) {
    if (data.error().Is(ErrTooLarge())) return Wrapped(data.error(), "read " + path);
    return Fail(Error::Errno("read", path, data.error().Errno()));
  }
  return data;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileBounded(path, kNoLimit); }

const Error& ErrNotRegular() {
  static const Error e = Error::Sentinel("not a regular file");
  return e;
}

Result<UniqueFd> OpenRegularFile(const std::string& path, struct stat* st) {
  return OpenRegularFileAt(AT_FDCWD, path, path, st);
}

Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& name, const std::string& path, struct stat* st) {
  // O_NONBLOCK only keeps the open itself from waiting for a FIFO's
  // writer; reads of a regular file ignore it, so it may stay set.
  int raw;
  do {
    raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::Errno("open", path, errno));
  UniqueFd fd(raw);
  struct stat own;
  if (st == nullptr) st = &own;
  if (::fstat(fd.get(), st) != 0) return Fail(Error::Errno("stat", path, errno));
  if (!S_ISREG(st->st_mode)) return Fail(Error::Wrapf(ErrNotRegular(), fmt::format("{} is not a regular file", path)));
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  VELMOR_ASSIGN(UniqueFd fd, OpenRegularFile(path));
  auto data = ReadAll(fd.get(), limit);
  if (!data) {
    if (data.error().Is(ErrTooLarge())) return Wrapped(data.error(), "read " + path);
    return Fail(Error::Errno("read", path, data.error().Errno()));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("lstat", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string dir = DirName(path);
  if (options.create_dir) VELMOR_TRY(MkdirAll(dir, options.dir_mode));

  mode_t mode = options.mode & 07777;
  if (options.preserve_existing_mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  const std::string prefix = options.temp_prefix.empty() ? "." + BaseName(path) + "-" : options.temp_prefix;
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0;; attempt++) {
    VELMOR_ASSIGN(std::string suffix, RandomBytes(6));
    tmp = (dir == "/" ? "" : dir) + "/" + prefix + HexEncode(suffix);
    int f = RetryOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (f >= 0) {
      fd = UniqueFd(f);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return Fail(Error::Errno("open", tmp, errno));
  }

  auto fail = [&](Error e) -> Status {
    fd = UniqueFd();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask must not decide the mode of a file that replaces another.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::Errno("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data); !st) return fail(Error::Errno("write", tmp, st.error().Errno()));
  if (options.sync_file && ::fsync(fd.get()) != 0) return fail(Error::Errno("sync", tmp, errno));
  if (auto st = fd.Close(); !st) return fail(Error::Errno("close", tmp, st.error().Errno()));
  if (!(options.swap_in && SwapIn(tmp, path)) && ::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::Errno("rename", tmp + " " + path, errno));
  }
  if (options.sync_dir) VELMOR_TRY(FsyncDir(dir));
  return Ok();
}

Status FsyncDir(const std::string& path) {
  VELMOR_ASSIGN(UniqueFd fd, Open(path, O_RDONLY | O_DIRECTORY));
  // Some file systems cannot sync a directory and say EINVAL; there is
  // nothing more to do for them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(Error::Errno("sync", path, errno));
  return fd.Close();
}

Result<ConfinedRoot> ConfinedRoot::Open(const std::string& dir) {
  int fd = RetryOpen(dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Fail(Error::Errno("open", dir, errno));
  ConfinedRoot root;
  root.fd_ = UniqueFd(fd);
  root.path_ = dir;
  return root;
}

Result<ConfinedRoot> ConfinedRoot::OpenDir(std::string_view rel) const {
  VELMOR_ASSIGN(UniqueFd fd, OpenFile(rel, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  ConfinedRoot root;
  root.fd_ = std::move(fd);
  root.path_ = path_ + "/" + std::string(rel);
  return root;
}

Result<UniqueFd> ConfinedRoot::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  if (!fd_) return Fail(Error::Errno("openat", rel, EBADF));
  return OpenConfined(fd_.get(), rel, flags, mode);
}

Status ConfinedRoot::Mkdir(std::string_view relv, mode_t mode) const {
  if (!fd_) return Fail(Error::Errno("mkdirat", relv, EBADF));
  std::string rel(relv);
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  auto slash = rel.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (parent.empty()) return Fail(EscapeError(rel));  // "/name"
  if (name == ".." ) return Fail(EscapeError(rel));
  if (name.empty() || name == ".") return Fail(Error::Errno("mkdirat", rel, EEXIST));
  VELMOR_ASSIGN(UniqueFd dir, OpenConfined(fd_.get(), parent, O_PATH | O_DIRECTORY, 0));
  if (::mkdirat(dir.get(), name.c_str(), mode) != 0) return Fail(Error::Errno("mkdirat", rel, errno));
  return Ok();
}

Result<struct stat> ConfinedRoot::Stat(std::string_view rel) const {
  // O_PATH with O_NOFOLLOW opens a final symbolic link itself, so fstat
  // describes the link as lstat would.
  VELMOR_ASSIGN(UniqueFd fd, OpenFile(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("lstat", rel, errno));
  return st;
}

namespace {
struct ParentAndName {
  UniqueFd dir;
  std::string name;
};

// The parent of rel opened confined (O_PATH), and rel's last component.
Result<ParentAndName> OpenParent(int rootfd, std::string_view op, std::string_view relv) {
  if (rootfd < 0) return Fail(Error::Errno(op, relv, EBADF));
  std::string rel(relv);
  auto slash = rel.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (parent.empty()) return Fail(EscapeError(rel));
  if (name.empty() || name == "." || name == "..") return Fail(Error::Errno(op, rel, EINVAL));
  VELMOR_ASSIGN(UniqueFd dir, OpenConfined(rootfd, parent, O_PATH | O_DIRECTORY, 0));
  return ParentAndName{std::move(dir), std::move(name)};
}
}  // namespace

Status ConfinedRoot::Link(std::string_view old_rel, std::string_view new_rel) const {
  VELMOR_ASSIGN(auto a, OpenParent(fd_.get(), "linkat", old_rel));
  VELMOR_ASSIGN(auto b, OpenParent(fd_.get(), "linkat", new_rel));
  if (::linkat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), 0) != 0) {
    return Fail(Error::Errno("linkat", new_rel, errno));
  }
  return Ok();
}

Status ConfinedRoot::Rename(std::string_view old_rel, std::string_view new_rel, unsigned flags) const {
  VELMOR_ASSIGN(auto a, OpenParent(fd_.get(), "renameat", old_rel));
  VELMOR_ASSIGN(auto b, OpenParent(fd_.get(), "renameat", new_rel));
  if (::renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), flags) != 0) {
    return Fail(Error::Errno("renameat", new_rel, errno));
  }
  return Ok();
}

Status ConfinedRoot::Unlink(std::string_view rel) const {
  VELMOR_ASSIGN(auto p, OpenParent(fd_.get(), "unlinkat", rel));
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) return Fail(Error::Errno("unlinkat", rel, errno));
  return Ok();
}

Status ConfinedRoot::Rmdir(std::string_view rel) const {
  VELMOR_ASSIGN(auto p, OpenParent(fd_.get(), "unlinkat", rel));
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return Fail(Error::Errno("unlinkat", rel, errno));
  return Ok();
}

Result<std::vector<std::string>> ConfinedRoot::ReadDir(std::string_view rel) const {
  VELMOR_ASSIGN(UniqueFd fd, OpenFile(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return ReadDirNamesAt(fd.get(), rel, kReadDirEntries);
}

Status ConfinedRoot::SyncDir(std::string_view rel) const {
  VELMOR_ASSIGN(UniqueFd fd, OpenFile(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fsync(fd.get()) != 0) return Fail(Error::Errno("fsync", rel, errno));
  return Ok();
}

Status ConfinedRoot::ChmodNoFollow(std::string_view rel, mode_t mode) const {
  VELMOR_ASSIGN(auto p, OpenParent(fd_.get(), "chmod", rel));
  if (::fchmodat(p.dir.get(), p.name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    // The C library refuses a symbolic link with EOPNOTSUPP: say so plainly.
    int err = errno == EOPNOTSUPP ? ELOOP : errno;
    return Fail(Error::Errno("chmod", rel, err));
  }
  return Ok();
}

Status ConfinedRoot::Close() { return fd_.Close(); }

}  // namespace velmor::base
