// File-system helpers: descriptor ownership, bounded reads, whole-file
// replacement through a rename, and a directory handle below which paths
// are resolved without ever leaving it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base {

// Owns one descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close error (a failed close after writes can
  // mean lost data). Closing an empty UniqueFd is fine.
  Status Close();

 private:
  int fd_ = -1;
};

// Sentinel of a bounded read that found more than its limit allows:
// "file too large". Wrapped with the path where there is one.
const Error& ErrTooLarge();

// A limit meaning "no limit" for the bounded reads.
inline constexpr std::size_t kNoLimit = SIZE_MAX;

// Creates path and every missing parent with the given mode; directories
// that already exist are fine, anything else in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode = 0700);

// open(2) with O_CLOEXEC, reporting "open <path>: ..." on failure.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
// As Open, but a symbolic link as the final component is refused (ELOOP:
// "open <path>: too many levels of symbolic links").
Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Reads fd to its end. More than limit bytes is ErrTooLarge (the read
// stops at limit+1 bytes, so an endless source cannot exhaust memory).
Result<std::string> ReadAll(int fd, std::size_t limit = kNoLimit);
// Reads a whole file of at most limit bytes; with nofollow a symbolic link
// as the final component is refused. Errors name the path.
Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit, bool nofollow = false);
// Reads a whole file without a limit.
Result<std::string> ReadFile(const std::string& path);

// Sentinel "not a regular file": something other than a plain file where
// one was expected.
const Error& ErrNotRegular();

// Opens for reading a file that is outside input: one that other hands
// may have put or replaced at the path. A symbolic link as the final
// component is refused ("open <path>: too many levels of symbolic links"),
// the open never waits (a FIFO or a device at the path cannot stall us),
// and anything but a regular file is ErrNotRegular ("<path> is not a
// regular file"). Errors name the path; a missing file is IsNotExist. st,
// when given, receives the file's status.
Result<UniqueFd> OpenRegularFile(const std::string& path, struct stat* st = nullptr);
// The same for name within the directory open on dirfd (one name to look
// up, not a whole path each time); errors name path, the file's path as
// the caller shows it.
Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& name, const std::string& path,
                                   struct stat* st = nullptr);
// Reads such a file whole; more than limit bytes is ErrTooLarge.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// Writes all of data, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

struct AtomicWriteOptions {
  // Mode of the new file.
  mode_t mode = 0600;
  // Give the new file the permission bits of the file it replaces, when
  // there is one (mode applies otherwise).
  bool preserve_existing_mode = false;
  // Create the directory (and its parents) first.
  bool create_dir = false;
  mode_t dir_mode = 0700;
  // Name prefix of the temporary file; empty means "." + base name + "-".
  // A random suffix always follows.
  std::string temp_prefix;
  // Flush the file before the rename.
  bool sync_file = false;
  // Flush the directory after the rename.
  bool sync_dir = false;
  // Put the file in place by exchanging it with the regular file it
  // replaces, then removing that one. ext4 starts writing a file out when
  // it is renamed over another (its guard for programs that never flush),
  // and on a busy disk that start costs milliseconds: a file whose loss
  // at a power cut does no harm need not wait for it. With nothing to
  // replace, or a file system that cannot exchange, a rename.
  bool swap_in = false;
};

// Replaces path as a whole: writes a temporary file in the same directory
// (created exclusively, never through a symbolic link) and renames it over
// path. Readers see the old or the new content, never a mix. The temporary
// file is removed on every failure; the first failure is returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// fsync of a directory, so that a rename within it is durable.
Status FsyncDir(const std::string& path);

// A directory handle below which every relative path is resolved without
// leaving it: neither ".." nor a symbolic link (absolute, or relative and
// climbing out) may lead outside. Symbolic links that stay inside are
// followed. The root itself may be reached through a symbolic link; only
// the paths below it are confined. Move-only.
class ConfinedRoot {
 public:
  ConfinedRoot() = default;
  ConfinedRoot(ConfinedRoot&&) noexcept = default;
  ConfinedRoot& operator=(ConfinedRoot&&) noexcept = default;

  static Result<ConfinedRoot> Open(const std::string& dir);
  // A root on the directory rel below this one, reached confined; a final
  // symbolic link is refused, not followed. Its path is ours joined with
  // rel.
  Result<ConfinedRoot> OpenDir(std::string_view rel) const;

  // Opens rel below the root (O_CLOEXEC is always added). An escape is
  // "openat <rel>: path escapes from parent".
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // Makes one directory; its parent must exist below the root. An existing
  // entry is an error that IsExist recognises.
  Status Mkdir(std::string_view rel, mode_t mode = 0700) const;
  // Lstat of rel: a final symbolic link is described, not followed.
  Result<struct stat> Stat(std::string_view rel) const;

  // The operations below resolve the parent of each name confined and act
  // on its last component itself: a final symbolic link is never followed.
  // A last component of "", "." or ".." is refused.

  // A hard link new_rel to the file old_rel; an existing new_rel is an
  // error that IsExist recognises and stays untouched.
  Status Link(std::string_view old_rel, std::string_view new_rel) const;
  // renameat2 with its flags (RENAME_NOREPLACE to never replace).
  Status Rename(std::string_view old_rel, std::string_view new_rel, unsigned flags = 0) const;
  Status Unlink(std::string_view rel) const;
  Status Rmdir(std::string_view rel) const;
  // The names in a directory ("." and ".." left out), sorted. More than
  // kReadDirEntries is ErrTooManyEntries (base/dir_read.h).
  Result<std::vector<std::string>> ReadDir(std::string_view rel) const;
  // Far above what the directories read this way hold (the repository
  // refuses more than 100,000 records; the watch state keeps a handful of
  // files a directory): the bound only stops one that something else
  // filled from taking the memory.
  static constexpr std::size_t kReadDirEntries = 1000000;
  // Flushes a directory so that names it gained or lost are durable; "."
  // names the root itself.
  Status SyncDir(std::string_view rel) const;
  // Changes the mode of rel itself; a symbolic link is refused, never
  // followed.
  Status ChmodNoFollow(std::string_view rel, mode_t mode) const;

  Status Close();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

namespace internal {
// Makes ConfinedRoot use its walk without openat2, as on kernels that lack
// it, so that the walk can be tested everywhere.
void ForceConfinedWalkForTesting(bool on);
}  // namespace internal

}  // namespace velmor::base
