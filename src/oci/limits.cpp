/*
 * Reads input in pieces under a byte limit, and opens local files that must be regular.
 * ReadLimited holds the loop and the limit; ReadLimitedFd hands it a lambda over read(2), so both
 * report an excess alike.
 */
#include "oci/limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velmor::oci {

base::Result<std::string> ReadLimited(const ReadFunc& read, std::size_t limit, std::string_view what) {
  std::string out;
  char buf[32768];
  for (;;) {
    // Never ask for more than one byte beyond the limit in all.
    const std::size_t room = limit - std::min(limit, out.size()) + 1;
    VELMOR_ASSIGN(std::size_t n, read(buf, std::min(sizeof buf, room)));
    if (n == 0) return out;
    out.append(buf, n);
    // The one extra byte tells a full input from an excess: with limit 10, ten bytes pass once the
    // next read gives 0, and an eleventh fails here.
    if (out.size() > limit) return base::Failf("{} exceeds {} byte limit", what, limit);
  }
}

base::Result<std::string> ReadLimitedFd(int fd, std::size_t limit, std::string_view what) {
  return ReadLimited(
      [fd](char* buf, std::size_t len) -> base::Result<std::size_t> {
        // A signal that interrupts the read is no failure, so EINTR tries again.
        for (;;) {
          ssize_t r = ::read(fd, buf, len);
          if (r >= 0) return static_cast<std::size_t>(r);
          if (errno != EINTR) return base::Fail(base::Error::Errno("read", errno));
        }
      },
      limit, what);
}

base::Result<base::UniqueFd> OpenRegularNoFollow(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  // Checking the open descriptor rather than the path means that a file swapped in later cannot
  // change the answer.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("file is not regular");
  return fd;
}

}  // namespace velmor::oci
