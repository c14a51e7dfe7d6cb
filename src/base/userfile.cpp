#include "base/userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::base {
namespace userfile_cpp {

constexpr int kMaxLinks = 40;

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The end of path's chain of final links (the path itself when it is no
// link or does not exist).
Result<std::string> finalTarget(const std::string& path) {
  std::string cur = path;
  for (int i = 0; i <= kMaxLinks; i++) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(Error::Errno("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(cur.c_str(), buf, PATH_MAX);
    if (n < 0) return Fail(Error::Errno("readlink", cur, errno));
    std::string link(buf, static_cast<std::size_t>(n));
    cur = link.starts_with('/') ? link : dirOf(cur) + "/" + link;
  }
  return Fail(Error::Errno("open", path, ELOOP));
}

struct Snapshot {
  bool exists = false;
  std::string data;
  struct stat st {};
};

// The target's current state, read through one descriptor that never
// waits and never follows a link.
Result<Snapshot> snapshot(const std::string& target, std::size_t limit) {
  Snapshot s;
  auto fd = OpenRegularFile(target, &s.st);
  if (!fd) {
    if (IsNotExist(fd.error())) return s;
    return Fail(fd.error());
  }
  s.exists = true;
  auto data = ReadAll(fd->get(), limit);
  if (!data) return Fail(Error::Wrap(data.error(), "read " + target));
  s.data = std::move(*data);
  return s;
}

}  // namespace userfile_cpp

const Error& ErrUserFileChanged() {
  static const Error e = Error::Sentinel("file changed since it was read");
  return e;
}

Result<UserFile> ReadUserFile(const std::string& path, std::size_t limit) {
  UserFile f;
  f.path = path;
  VELMOR_ASSIGN(f.target, userfile_cpp::finalTarget(path));
  VELMOR_ASSIGN(userfile_cpp::Snapshot s, userfile_cpp::snapshot(f.target, limit));
  f.exists = s.exists;
  f.data = std::move(s.data);
  if (s.exists) {
    f.mode = s.st.st_mode & 07777;
    f.uid = s.st.st_uid;
    f.gid = s.st.st_gid;
  }
  return f;
}

Status WriteUserFile(const UserFile& read, std::string_view data, mode_t new_mode) {
  const std::string dir = userfile_cpp::dirOf(read.target);
  const mode_t mode = read.exists ? read.mode : (new_mode & 07777);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0;; attempt++) {
    VELMOR_ASSIGN(std::string suffix, RandomBytes(6));
    tmp = dir + "/." + userfile_cpp::baseOf(read.target) + "-" + HexEncode(suffix);
    auto opened = Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (!IsExist(opened.error()) || attempt >= 100) return Fail(opened.error());
  }
  auto fail = [&](Error e) -> Status {
    fd = UniqueFd();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd.get(), data); !st) return fail(Error::Errno("write", tmp, st.error().Errno()));
  // Owner first: a change of owner clears set-id bits that the mode then
  // puts back.
  if (read.exists) {
    struct stat mine;
    if (::fstat(fd.get(), &mine) != 0) return fail(Error::Errno("stat", tmp, errno));
    if ((mine.st_uid != read.uid || mine.st_gid != read.gid) && ::fchown(fd.get(), read.uid, read.gid) != 0) {
      return fail(Error::Errno("chown", tmp, errno));
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::Errno("chmod", tmp, errno));
  if (::fsync(fd.get()) != 0) return fail(Error::Errno("sync", tmp, errno));
  if (auto st = fd.Close(); !st) return fail(Error::Errno("close", tmp, st.error().Errno()));

  // The last look before the rename: an edit made since the read wins.
  auto now = userfile_cpp::snapshot(read.target, read.data.size());
  if (!now) {
    if (now.error().Is(ErrTooLarge())) {
      return fail(Error::Wrapf(ErrUserFileChanged(), fmt::format("{} changed since it was read", read.path)));
    }
    return fail(now.error());
  }
  if (now->exists != read.exists || now->data != read.data) {
    return fail(Error::Wrapf(ErrUserFileChanged(), fmt::format("{} changed since it was read", read.path)));
  }
  if (::rename(tmp.c_str(), read.target.c_str()) != 0) {
    return fail(Error::Errno("rename", tmp + " " + read.target, errno));
  }
  return FsyncDir(dir);
}

}  // namespace velmor::base
