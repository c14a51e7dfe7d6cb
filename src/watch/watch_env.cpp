#include "watch/watch_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "paths/paths.h"

namespace velmor::watch {

namespace watch_env {

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kInvalidFile = "invalid .velmor.env: expected a regular file of at most 64 KiB";

bool supportedKey(std::string_view k) {
  return k == "VELMOR_TOKEN" || k == "VELMOR_API_URL" || k == "VELMOR_PROFILE" || k == "VELMOR_CONFIG_DIR";
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string parentOf(const std::string& dir) {
  if (dir == "/") return dir;
  size_t slash = dir.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

}  // namespace watch_env

base::Result<watchEnvironment> parseWatchEnvironment(std::string_view text) {
  using namespace watch_env;
  if (text.size() > kMaxFileBytes) return base::Fail(".velmor.env exceeds 64 KiB");
  watchEnvironment env;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return base::Failf("invalid .velmor.env assignment on line {}", number);
    std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
    if (!supportedKey(key)) return base::Failf("unsupported .velmor.env key on line {}", number);
    if (env.contains(key)) return base::Failf("duplicate .velmor.env key on line {}", number);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      if (value.size() < 2 || value.back() != value.front()) {
        return base::Failf("unclosed .velmor.env quote on line {}", number);
      }
      value = value.substr(1, value.size() - 2);
    }
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::Failf("invalid .velmor.env value on line {}", number);
    }
    if (key == "VELMOR_API_URL" && value.empty()) return base::Fail("VELMOR_API_URL cannot be empty in .velmor.env");
    if (key == "VELMOR_CONFIG_DIR" && !value.empty() && value.front() != '/') {
      return base::Fail("VELMOR_CONFIG_DIR must be absolute in .velmor.env");
    }
    env[key] = value;
  }
  return env;
}

base::Result<watchEnvironment> directoryWatchEnvironment(std::string_view start) {
  using namespace watch_env;
  VELMOR_ASSIGN(std::string dir, paths::ResolveLinks(std::string(start.empty() ? "." : start)));
  for (;;) {
    const std::string path = (dir == "/" ? "" : dir) + "/.velmor.env";
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) {
        std::string up = parentOf(dir);
        if (up == dir) return watchEnvironment{};
        dir = up;
        continue;
      }
      // A link in place of the file: it could point anywhere.
      if (e == ELOOP) return base::Fail(std::string(kInvalidFile));
      return base::Fail(base::Error::Wrap(base::Error::Errno("open", path, e), "read .velmor.env"));
    }
    fdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return base::Fail(base::Error::Wrap(base::Error::Errno("stat", path, errno), "read .velmor.env"));
    }
    // Only the user may have written what routes their credentials.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::Fail(std::string(kInvalidFile));
    }
    std::string data(kMaxFileBytes + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::Wrap(base::Error::Errno("read", path, errno), "read .velmor.env"));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return parseWatchEnvironment(data);
  }
}

}  // namespace velmor::watch
