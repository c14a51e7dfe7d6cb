#include "repository/scans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor::repository {

namespace scans {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Room for about 128 short names per read.
constexpr std::size_t kDirBatchBytes = 128 * 96;

}  // namespace scans

base::Result<DirReader> DirReader::Open(const base::ConfinedRoot& root, std::string_view dir) {
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  DirReader r;
  r.fd_ = std::move(fd);
  r.dir_ = std::string(dir);
  r.buf_.resize(scans::kDirBatchBytes);
  return r;
}

base::Result<std::optional<DirEntry>> DirReader::Next() {
  for (;;) {
    if (pos_ >= len_) {
      long n = ::syscall(SYS_getdents64, fd_.get(), buf_.data(), buf_.size());
      if (n < 0) return base::Fail(base::Error::Errno("readdirent", dir_, errno));
      if (n == 0) return std::optional<DirEntry>();
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    auto* d = reinterpret_cast<scans::LinuxDirent64*>(buf_.data() + pos_);
    pos_ += d->d_reclen;
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e{.name = std::string(name), .regular = d->d_type == DT_REG};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd_.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::Error::Errno("lstat", dir_ + "/" + e.name, errno));
      }
      e.regular = S_ISREG(st.st_mode);
    }
    return std::optional<DirEntry>(std::move(e));
  }
}

base::Result<std::vector<DirEntry>> ListSorted(const base::ConfinedRoot& root, std::string_view dir, std::size_t limit,
                                               std::string_view over_limit_text) {
  VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, dir));
  std::vector<DirEntry> out;
  for (;;) {
    VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
    if (!e) break;
    if (out.size() == limit) return base::Fail(std::string(over_limit_text));
    out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace velmor::repository
