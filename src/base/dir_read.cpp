/*
 * Reads directories straight from getdents64 and bounds how many entries a listing may take.
 * DirStream decodes one kernel batch at a time from a buffer of fixed size; ReadDirAt pulls
 * entries from it, counts them and hands each to a callback; the functions that return names
 * collect owned copies and sort them. A failure at any step ends the call as an error, so a
 * partial list is not returned.
 */
#include "base/dir_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"

namespace velmor::base {

namespace dir_read {

// The record getdents64 fills; the C library declares none.
struct LinuxDirent64 {
  // Next casts raw buffer bytes to this struct, so the fields must keep the kernel's order and
  // sizes.
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Room for about 128 short names per read.
constexpr std::size_t kBatchBytes = 128 * 96;

}  // namespace dir_read

const Error& ErrTooManyEntries() {
  static const Error e = Error::Sentinel("directory has too many entries");
  return e;
}

DirStream::DirStream(int dirfd, std::string path, std::string_view op)
    : fd_(dirfd), path_(std::move(path)), op_(op), buf_(dir_read::kBatchBytes) {}

Result<std::optional<DirEntryView>> DirStream::Next() {
  for (;;) {
    // Both start at 0, so the first call reads. Later reads come only once the batch is used up,
    // and overwrite the bytes that earlier views point into.
    if (pos_ >= len_) {
      const long n = ::syscall(SYS_getdents64, fd_, buf_.data(), buf_.size());
      if (n < 0) return Fail(Error::Errno(op_, path_, errno));
      if (n == 0) return std::optional<DirEntryView>();
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const auto* d = reinterpret_cast<const dir_read::LinuxDirent64*>(buf_.data() + pos_);
    // Advanced before the dot names are skipped; otherwise continue would meet the same record
    // forever.
    pos_ += d->d_reclen;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<DirEntryView>(DirEntryView{name, d->d_type});
  }
}

Status ReadDirAt(int dirfd, std::string_view path, std::size_t max_entries,
                 const std::function<Status(const DirEntryView&)>& each) {
  DirStream stream(dirfd, std::string(path));
  for (std::size_t seen = 0;; ++seen) {
    VELMOR_ASSIGN(std::optional<DirEntryView> e, stream.Next());
    if (!e) return Ok();
    // Tested only once an entry has arrived: with a bound of 2, a third entry finds seen at 2 and
    // fails, while a directory of exactly 2 reaches the end first.
    if (seen == max_entries) {
      return Fail(Error::Wrapf(ErrTooManyEntries(),
                               fmt::format("read directory {}: more than {} entries", path, max_entries)));
    }
    VELMOR_TRY(each(*e));
  }
}

Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, std::string_view path, std::size_t max_entries) {
  std::vector<std::string> names;
  VELMOR_TRY(ReadDirAt(dirfd, path, max_entries, [&](const DirEntryView& e) -> Status {
    // The view points into the stream's buffer, so the name is copied here.
    names.emplace_back(e.name);
    return Ok();
  }));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path, std::size_t max_entries) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error::Errno("open", path, errno));
  return ReadDirNamesAt(fd.get(), path, max_entries);
}

}  // namespace velmor::base
