/*
 * Reads a user's file into a UserFile and later replaces it by renaming a finished temporary file
 * over it. ReadUserFile resolves the final links and records target, bytes, mode and owner;
 * WriteUserFile turns that record into a Replacement and hands it to ReplaceInDirectory. The
 * record is also what the last check compares with, so it must reach WriteUserFile unaltered, with
 * the edited bytes passed separately.
 */
#include "base/userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::base {
namespace userfile_cpp {

constexpr int kMaxLinks = 40;

// "a" gives ".", "/a" gives "/" and "/x/a" gives "/x", so the result can always be opened as a
// directory name.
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
  // The bound is inclusive: 41 looks allow 40 links to be followed and the file at their end to be
  // examined. A longer chain or a loop ends in ELOOP.
  for (int i = 0; i <= kMaxLinks; i++) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      // A dangling link ends here with the missing name it points to, so a later write creates
      // that file and leaves the link alone.
      if (errno == ENOENT) return cur;
      return Fail(Error::Errno("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(cur.c_str(), buf, PATH_MAX);
    if (n < 0) return Fail(Error::Errno("readlink", cur, errno));
    std::string link(buf, static_cast<std::size_t>(n));
    // A relative link counts from the directory holding the link, not the working directory:
    // "/home/u/a" pointing to "../b" gives "/home/u/../b".
    cur = link.starts_with('/') ? link : dirOf(cur) + "/" + link;
  }
  return Fail(Error::Errno("open", path, ELOOP));
}

// data and st mean something only when exists is true.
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
  // WriteUserFile tests this error for ErrTooLarge, so the wrapping has to keep the cause.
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
  // WriteUserFile uses this stored target and does not resolve path again.
  VELMOR_ASSIGN(f.target, userfile_cpp::finalTarget(path));
  VELMOR_ASSIGN(userfile_cpp::Snapshot s, userfile_cpp::snapshot(f.target, limit));
  f.exists = s.exists;
  f.data = std::move(s.data);
  if (s.exists) {
    // Drops the file type bits and keeps permissions, set-id and sticky bits: 0100644 becomes
    // 0644.
    f.mode = s.st.st_mode & 07777;
    f.uid = s.st.st_uid;
    f.gid = s.st.st_gid;
  }
  return f;
}

Status CheckReplaceable(std::string_view path, uid_t uid, gid_t gid) {
  const uid_t me = ::geteuid();
  if (me == 0) return Ok();
  bool mine = uid == me;
  // The effective group is compared by itself because getgroups need not list it. If getgroups
  // fails, n is -1, the range searched is empty and the answer is a refusal.
  if (mine && gid != ::getegid()) {
    gid_t groups[NGROUPS_MAX];
    int n = ::getgroups(NGROUPS_MAX, groups);
    mine = std::find(groups, groups + std::max(n, 0), gid) != groups + std::max(n, 0);
  }
  if (mine) return Ok();
  return Failf("refusing to replace {}: it belongs to uid {} gid {}, not to the user running velmor (uid {})", path,
               uid, gid, me);
}

Status CheckReplaceable(const UserFile& read) {
  // An absent file has uid and gid 0 by default, which would read as root's file and be refused to
  // anyone else.
  if (!read.exists) return Ok();
  return CheckReplaceable(read.path, read.uid, read.gid);
}

Status ReplaceInDirectory(const ConfinedRoot& dir, const std::string& name, std::string_view data,
                          const Replacement& how) {
  const std::string shown = dir.path() + "/" + name;
  if (how.keep_owner) VELMOR_TRY(CheckReplaceable(shown, how.uid, how.gid));
  std::string tmp;
  UniqueFd fd;
  // O_EXCL makes a taken name fail, and a new random one is tried, up to 101 in all; other errors
  // end the loop at once. Mode 0600 keeps the contents private until the final mode is set.
  for (int attempt = 0;; attempt++) {
    VELMOR_ASSIGN(std::string suffix, RandomBytes(6));
    tmp = how.temp_prefix + HexEncode(suffix);
    auto opened = dir.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (!IsExist(opened.error()) || attempt >= 100) return Fail(opened.error());
  }
  const std::string tmpShown = dir.path() + "/" + tmp;
  // Callers build the error, errno included, before this closes and unlinks, as either call may
  // change errno.
  auto fail = [&](Error e) -> Status {
    fd = UniqueFd();
    (void)dir.Unlink(tmp);  // the failure that got us here is what counts
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd.get(), data); !st) return fail(Error::Errno("write", tmpShown, st.error().Errno()));
  if (how.keep_owner) {
    struct stat mine;
    if (::fstat(fd.get(), &mine) != 0) return fail(Error::Errno("stat", tmpShown, errno));
    // The new file often has the right owner already; its group can differ, for instance in a
    // set-group-ID directory.
    if ((mine.st_uid != how.uid || mine.st_gid != how.gid) && ::fchown(fd.get(), how.uid, how.gid) != 0) {
      return fail(Error::Errno("chown", tmpShown, errno));
    }
  }
  // Unlike the mode given at creation, fchmod is not cut down by the umask.
  if (::fchmod(fd.get(), how.mode & 07777) != 0) return fail(Error::Errno("chmod", tmpShown, errno));
  // The data is flushed before the rename so that a crash cannot leave name pointing at incomplete
  // contents.
  if (how.sync && ::fsync(fd.get()) != 0) return fail(Error::Errno("sync", tmpShown, errno));
  if (auto st = fd.Close(); !st) return fail(Error::Errno("close", tmpShown, st.error().Errno()));
  if (how.last_check) {
    if (auto st = how.last_check(); !st) return fail(st.error());
  }
  if (auto st = dir.Rename(tmp, name, how.rename_flags); !st) return fail(st.error());
  // The rename has happened by now, so an error from this flush comes back with the new data
  // already under name.
  if (how.sync) return dir.SyncDir(".");
  return Ok();
}

Status WriteUserFile(const UserFile& read, std::string_view data, mode_t new_mode, UserFileMode rule) {
  VELMOR_TRY(CheckReplaceable(read));
  VELMOR_ASSIGN(ConfinedRoot dir, ConfinedRoot::Open(userfile_cpp::dirOf(read.target)));
  Replacement how;
  // With kKeep an existing 0644 file stays 0644; with kSet, or for a new file, the default gives
  // 0600.
  how.mode = read.exists && rule == UserFileMode::kKeep ? read.mode : (new_mode & 07777);
  how.keep_owner = read.exists;
  how.uid = read.uid;
  how.gid = read.gid;
  how.temp_prefix = "." + userfile_cpp::baseOf(read.target) + "-";
  // The last look before the rename: an edit made since the read wins.
  how.last_check = [&]() -> Status {
    // The old size is limit enough: a file that has grown fails with ErrTooLarge, reported below
    // as a change.
    auto now = userfile_cpp::snapshot(read.target, read.data.size());
    if (!now) {
      if (now.error().Is(ErrTooLarge())) {
        return Fail(Error::Wrapf(ErrUserFileChanged(), fmt::format("{} changed since it was read", read.path)));
      }
      return Fail(now.error());
    }
    // Existence and bytes are compared, not times or mode, so rewriting the same contents does not
    // count as a change.
    if (now->exists != read.exists || now->data != read.data) {
      return Fail(Error::Wrapf(ErrUserFileChanged(), fmt::format("{} changed since it was read", read.path)));
    }
    return Ok();
  };
  return ReplaceInDirectory(dir, userfile_cpp::baseOf(read.target), data, how);
}

}  // namespace velmor::base
