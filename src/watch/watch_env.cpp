/*
 * Finds the .velmor.env that applies to a directory, checks it and turns it into a map of
 * settings. The lookup resolves the start directory, then climbs one parent at a time until a file
 * opens; that file is checked through its open descriptor, read up to a limit and parsed. Git is
 * asked about it last, and only when it sets a token or a configuration directory. A file that
 * fails a check ends the lookup with an error, so a bad file is not passed over for one further
 * up.
 */
#include "watch/watch_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "git/run.h"
#include "paths/paths.h"

namespace velmor::watch {

namespace watch_env {

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kInvalidFile = "invalid .velmor.env: expected a regular file of at most 64 KiB";

// A key not listed here makes the whole file fail to parse, so a new setting has to be added here
// first.
bool supportedKey(std::string_view k) {
  return k == "VELMOR_TOKEN" || k == "VELMOR_API_URL" || k == "VELMOR_PROFILE" || k == "VELMOR_CONFIG_DIR";
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "/" gives itself. The climbing
// loops end on that last case, when the parent equals the directory.
std::string parentOf(const std::string& dir) {
  if (dir == "/") return dir;
  size_t slash = dir.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

// The root is dropped to an empty prefix so that the result is "/.velmor.env" and not
// "//.velmor.env".
std::string fileIn(const std::string& dir) { return (dir == "/" ? "" : dir) + "/.velmor.env"; }

// An open file, or fd -1 when there is none at the path.
struct openedFile {
  // When it is not -1 the caller owns the descriptor and must close it.
  int fd = -1;
};

// Why the file at path may not route the user's credentials; "" when it
// may. Only the user may have written it.
std::string refusal(const std::string& path, const struct stat& st) {
  // Exactly 65536 bytes still pass.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) return std::string(kInvalidFile);
  if (st.st_uid != ::geteuid()) return fmt::format("{}; {} is owned by another user", kInvalidFile, path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{}; {} is writable by its group or others", kInvalidFile, path);
  }
  return {};
}

// Opens path without ever waiting (a FIFO has no writer to wait for). A
// final link is followed only when the link is the user's; what it leads
// to then passes the same checks as a plain file.
base::Result<openedFile> openEnvironmentFile(const std::string& path) {
  // O_NOFOLLOW makes a final link fail with ELOOP, which leads to the ownership check of the link
  // below. O_NONBLOCK lets a FIFO open at once, to be refused later as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT) return openedFile{};
      return base::Fail(base::Error::Wrap(base::Error::Errno("lstat", path, errno), "read .velmor.env"));
    }
    // ELOOP can also come from links among the parent directories, in which case the path itself
    // need not be a link.
    if (!S_ISLNK(link.st_mode)) return base::Fail(std::string(kInvalidFile));
    if (link.st_uid != ::geteuid()) {
      return base::Failf("{}; {} is a symbolic link of another user", kInvalidFile, path);
    }
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    int e = errno;
    // Nothing at the path, which includes a link whose target is missing: the caller goes on to
    // the parent directory.
    if (e == ENOENT || e == ENOTDIR) return openedFile{};
    if (e == ELOOP) return base::Fail(std::string(kInvalidFile));
    return base::Fail(base::Error::Wrap(base::Error::Errno("open", path, e), "read .velmor.env"));
  }
  // The open descriptor is examined, not the path, so the checks hold for the same file that is
  // then read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Wrap(base::Error::Errno("stat", path, e), "read .velmor.env"));
  }
  if (std::string refused = refusal(path, st); !refused.empty()) {
    ::close(fd);
    return base::Fail(std::move(refused));
  }
  return openedFile{fd};
}

base::Result<std::string> readBounded(int fd, const std::string& path) {
  // One byte more than allowed: a file that grew after its size was checked yields 65537 bytes,
  // which the parser refuses instead of taking a cut-off text.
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
  return data;
}

// Whether Git tracks dir/.velmor.env. Outside a repository, or in one Git
// will not open, nothing is tracked. The checkout's own configuration
// starts nothing (no hooks, no file-system monitor).
base::Result<bool> trackedByGit(const base::Context& ctx, const base::Environment& env, const std::string& dir) {
  // With --error-unmatch, ls-files exits with an error when the name is not in the index, so the
  // exit code alone gives the answer. Only a failure to run git is reported as an error.
  git::Call call = git::filesystemGit(dir, {"ls-files", "--error-unmatch", "--", ".velmor.env"});
  call.config = {std::string(git::kHooksOff), std::string(git::kFSMonitorOff)};
  call.allow_exit_codes = true;
  call.discard_stderr = true;
  auto ran = git::Run(ctx, env, call);
  if (!ran) return base::Fail(base::Error::Wrap(ran.error(), "check whether .velmor.env is tracked by Git"));
  return ran->exit_code == 0;
}

}  // namespace watch_env

// Stops at the first bad line and returns no settings from the lines before it. Line numbers in
// the errors start at 1 and count blank and comment lines.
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
    // The first '=' divides the line, so a value may itself contain '='. A '#' after the value
    // does not start a comment; it is part of the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return base::Failf("invalid .velmor.env assignment on line {}", number);
    std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
    if (!supportedKey(key)) return base::Failf("unsupported .velmor.env key on line {}", number);
    if (env.contains(key)) return base::Failf("duplicate .velmor.env key on line {}", number);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      // The length test catches a lone quote, which is its own first and last character. Only the
      // outer pair is removed and there are no escapes, so spaces inside the quotes stay.
      if (value.size() < 2 || value.back() != value.front()) {
        return base::Failf("unclosed .velmor.env quote on line {}", number);
      }
      value = value.substr(1, value.size() - 2);
    }
    // The explicit length of 3 is needed because the set begins with a NUL, which would end a
    // plain C string at once.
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

std::string watchEnvironmentValue(const watchEnvironment& file, const base::Environment& process,
                                  std::string_view key) {
  if (auto it = file.find(std::string(key)); it != file.end()) return it->second;
  return process.Get(key);
}

std::string nearestWatchEnvironmentFile(std::string_view start) {
  using namespace watch_env;
  std::string dir(start);
  for (;;) {
    const std::string path = fileIn(dir);
    struct stat st {};
    // stat follows links, so a link with a missing target is passed over here as it is in
    // directoryWatchEnvironment.
    if (::stat(path.c_str(), &st) == 0) return path;
    std::string up = parentOf(dir);
    if (up == dir) return "";
    dir = up;
  }
}

base::Result<watchEnvironment> directoryWatchEnvironment(const base::Context& ctx, const base::Environment& env,
                                                         std::string_view start) {
  using namespace watch_env;
  // With links resolved, cutting off the last name gives the real parent directory. An empty start
  // means the current directory.
  VELMOR_ASSIGN(std::string dir, paths::ResolveLinks(std::string(start.empty() ? "." : start)));
  for (;;) {
    const std::string path = fileIn(dir);
    VELMOR_ASSIGN(openedFile opened, openEnvironmentFile(path));
    if (opened.fd < 0) {
      std::string up = parentOf(dir);
      if (up == dir) return watchEnvironment{};
      dir = up;
      continue;
    }
    fdCloser closer{opened.fd};
    VELMOR_ASSIGN(std::string data, readBounded(opened.fd, path));
    VELMOR_ASSIGN(watchEnvironment values, parseWatchEnvironment(data));
    // Setting a key to nothing counts as well. Files with only the other keys do not cost a git
    // run.
    if (values.contains("VELMOR_TOKEN") || values.contains("VELMOR_CONFIG_DIR")) {
      VELMOR_ASSIGN(bool tracked, trackedByGit(ctx, env, dir));
      if (tracked) {
        const char* key = values.contains("VELMOR_TOKEN") ? "VELMOR_TOKEN" : "VELMOR_CONFIG_DIR";
        return base::Failf("invalid .velmor.env: {} is tracked by Git and cannot set {}", path, key);
      }
    }
    // Files further up are not merged in, even when this one sets nothing.
    return values;
  }
}

}  // namespace velmor::watch
