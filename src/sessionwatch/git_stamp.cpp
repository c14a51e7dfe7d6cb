#include "sessionwatch/git_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"

namespace velmor::sessionwatch {
namespace git_stamp {

// HEAD, configuration files: anything longer is not what Git writes.
constexpr std::size_t kSmallFileLimit = 64 * 1024;

// The status of path as text, "-" when there is none; nullopt when it
// cannot be told. A write through a lock file renames a new inode into
// place, and any other write moves the change time.
bool appendStatus(std::string& out, const std::string& path) {
  struct stat st {};
  out.append(path);
  out.push_back('\0');
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    out.append("-");
  } else {
    fmt::format_to(std::back_inserter(out), "{}:{}:{}:{}.{}:{}.{}", uint64_t(st.st_ino), unsigned(st.st_mode),
                   int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec),
                   int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec));
  }
  out.push_back('\0');
  return true;
}

// Whether a configuration file leaves what Git reads to files the stamp
// does not cover: included files, an ignore file of its own, another
// worktree. A missing file is plain.
bool plainConfig(const std::string& path) {
  auto text = base::ReadRegularFile(path, kSmallFileLimit);
  if (!text) return base::IsNotExist(text.error());
  std::string lower = std::move(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"include", "excludesfile", "worktree"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

bool branchName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/';
  });
}

bool commitID(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace git_stamp

std::optional<std::string> RepositoryGitStamp(const std::string& root) {
  using namespace git_stamp;
  const std::string git = root + "/.git";
  struct stat st {};
  if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // A reference table or a shared common directory keeps refs elsewhere.
  for (const char* other : {"/reftable", "/commondir"}) {
    if (::lstat((git + other).c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  }
  auto head = base::ReadRegularFile(git + "/HEAD", kSmallFileLimit);
  if (!head) return std::nullopt;
  std::string_view h = *head;
  if (h.ends_with('\n')) h.remove_suffix(1);
  std::string branch;
  if (h.starts_with("ref: refs/heads/")) {
    if (!branchName(h.substr(16))) return std::nullopt;
    branch = git + "/" + std::string(h.substr(5));
  } else if (!commitID(h)) {
    return std::nullopt;
  }
  if (!plainConfig(git + "/config")) return std::nullopt;
  std::string out(h);
  out.push_back('\0');
  for (const char* file : {"/HEAD", "/index", "/packed-refs", "/config", "/info/exclude"}) {
    if (!appendStatus(out, git + file)) return std::nullopt;
  }
  if (!branch.empty() && !appendStatus(out, branch)) return std::nullopt;
  return out;
}

std::optional<std::string> UserGitStamp(const base::Environment& env) {
  using namespace git_stamp;
  const std::string home = env.Get("HOME");
  std::string xdg = env.Get("XDG_CONFIG_HOME");
  if (xdg.empty()) {
    if (home.empty()) return std::nullopt;
    xdg = home + "/.config";
  }
  // Configuration named by the environment is not looked for.
  if (env.Lookup("GIT_CONFIG_GLOBAL") || env.Lookup("GIT_CONFIG_SYSTEM") || env.Lookup("GIT_CONFIG_COUNT")) {
    return std::nullopt;
  }
  const std::string noSystem = env.Get("GIT_CONFIG_NOSYSTEM");
  const bool system = noSystem.empty() || noSystem == "0" || noSystem == "false";
  std::string out;
  for (const std::string& config : {xdg + "/git/config", home.empty() ? std::string() : home + "/.gitconfig",
                                    system ? std::string("/etc/gitconfig") : std::string()}) {
    if (config.empty()) continue;
    if (!plainConfig(config) || !appendStatus(out, config)) return std::nullopt;
  }
  if (!appendStatus(out, xdg + "/git/ignore")) return std::nullopt;
  return out;
}

}  // namespace velmor::sessionwatch
