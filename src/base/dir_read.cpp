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

Status ReadDirAt(int dirfd, std::string_view path, std::size_t max_entries,
                 const std::function<Status(const DirEntryView&)>& each) {
  alignas(dir_read::LinuxDirent64) char buf[dir_read::kBatchBytes];
  std::size_t seen = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("readdir", path, errno));
    }
    if (n == 0) return Ok();
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const dir_read::LinuxDirent64*>(buf + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (seen == max_entries) {
        return Fail(Error::Wrapf(ErrTooManyEntries(),
                                 fmt::format("read directory {}: more than {} entries", path, max_entries)));
      }
      ++seen;
      VELMOR_TRY(each(DirEntryView{name, d->d_type}));
    }
  }
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path, std::size_t max_entries) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error::Errno("open", path, errno));
  std::vector<std::string> names;
  VELMOR_TRY(ReadDirAt(fd.get(), path, max_entries, [&](const DirEntryView& e) -> Status {
    names.emplace_back(e.name);
    return Ok();
  }));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmor::base
