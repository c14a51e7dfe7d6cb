#include "git/toplevel.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "git/config_file.h"
#include "paths/paths.h"

namespace velmor::git {
namespace toplevel {
namespace {

// Git's own files are a few hundred bytes; anything larger is not the
// plain layout.
constexpr std::size_t kSmallFile = 64 * 1024;

// lstat with a missing path told apart: true when it exists, false when
// absent, nullopt for any other failure (which Git may see differently).
std::optional<bool> exists(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::nullopt;
}

std::optional<std::string> smallFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, kSmallFile);
  if (!data || data->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*data);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// HEAD as Git requires it of a repository: a symbolic ref under refs/ or
// an object id.
bool validHead(const std::string& gitdir) {
  auto head = smallFile(gitdir + "/HEAD");
  if (!head) return false;
  std::string_view h = *head;
  if (h.starts_with("ref:")) {
    h.remove_prefix(4);
    while (!h.empty() && isSpace(h.front())) h.remove_prefix(1);
    if (h.starts_with("refs/")) return true;
  }
  if (head->size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    if (!isHex((*head)[i])) return false;
  }
  return true;
}

// A file's contents up to its last line ending, as Git reads the one-line
// files of a repository.
std::string withoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// rel taken from base as Git takes it: a ".." after a link leads to the
// link target's parent, so the path is resolved by the kernel, not
// cleaned by its text.
std::optional<std::string> realPath(const std::string& base, const std::string& rel) {
  std::string joined = !rel.empty() && rel.front() == '/' ? rel : base + "/" + rel;
  char* real = ::realpath(joined.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

struct configFacts {
  bool bareNotFalse = false;  // core.bare set to anything but false
  bool worktree = false;      // core.worktree set
  std::string version = "0";  // core.repositoryformatversion, last one
  std::vector<std::pair<std::string, std::string>> extensions;
};

bool falseValue(const std::string& v) {
  std::string l = base::ToLower(v);
  return l.empty() || l == "false" || l == "no" || l == "off" || l == "0";
}

// The repository configuration as Git's setup reads it, for the few keys
// that decide where the worktree is. False when the file is outside the
// plain syntax or includes another, which Git may read differently.
bool readConfig(std::string_view text, configFacts& facts) {
  auto file = ReadPlainConfig(text);
  if (!file || file->includes) return false;
  constexpr std::string_view kExtensions = "extensions.";
  for (const ConfigEntry& e : file->entries) {
    // A key that decides the layout is read only in its plainest form.
    const bool layout = e.key == "core.bare" || e.key == "core.worktree" || e.key == "core.repositoryformatversion";
    if (layout && e.quoted) return false;
    if (e.key == "core.bare") {
      if (!e.value || !falseValue(*e.value)) facts.bareNotFalse = true;
    } else if (e.key == "core.worktree") {
      facts.worktree = true;
    } else if (e.key == "core.repositoryformatversion") {
      facts.version = e.value.value_or("");
    } else if (e.key.starts_with(kExtensions) && e.key.find('.', kExtensions.size()) == std::string::npos) {
      facts.extensions.emplace_back(e.key.substr(kExtensions.size()), e.value.value_or("true"));
    }
  }
  return true;
}

// The configuration leaves the worktree where the `.git` was found:
// format 0 or 1 with no extension beyond the object format, no include,
// and (in a repository of its own, not a linked worktree, whose main
// repository's core.bare and core.worktree Git ignores) neither bare nor
// a worktree elsewhere.
bool plainConfig(const std::string& commondir, bool linked, std::string& objectFormat) {
  auto text = smallFile(commondir + "/config");
  if (!text) return false;
  configFacts facts;
  if (!readConfig(*text, facts)) return false;
  if (facts.version != "0" && facts.version != "1") return false;
  objectFormat = "sha1";
  for (const auto& [key, value] : facts.extensions) {
    if (key != "objectformat" || facts.version != "1" || (value != "sha1" && value != "sha256")) return false;
    objectFormat = value;
  }
  return linked || (!facts.bareNotFalse && !facts.worktree);
}

bool ownedByUs(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool searchable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The repository whose Git directory is gitdir, with its worktree at top:
// top when Git would take it as is.
std::optional<Repository> repository(const std::string& top, const std::string& dotgit, const std::string& gitdir,
                                     bool gitfile) {
  if (!validHead(gitdir)) return std::nullopt;
  struct stat st {};
  auto has_common = exists(gitdir + "/commondir", st);
  if (!has_common) return std::nullopt;
  std::string common = gitdir;
  if (*has_common) {
    // Only a linked worktree, reached through its `.git` file, has one.
    if (!gitfile) return std::nullopt;
    auto named = smallFile(gitdir + "/commondir");
    if (!named) return std::nullopt;
    std::string rel = withoutLineEnd(std::move(*named));
    if (rel.empty()) return std::nullopt;
    auto real = realPath(gitdir, rel);
    if (!real) return std::nullopt;
    common = std::move(*real);
  }
  if (!searchable(common + "/objects") || !searchable(common + "/refs")) return std::nullopt;
  std::string objectFormat;
  if (!plainConfig(common, *has_common, objectFormat)) return std::nullopt;
  if (!ownedByUs(top) || !ownedByUs(dotgit) || !ownedByUs(gitdir) || !ownedByUs(common)) return std::nullopt;
  return Repository{top, gitdir, common, objectFormat == "sha256" ? 64u : 40u};
}

// The Git directory a `.git` file names, links resolved as Git resolves it.
std::optional<std::string> gitfileTarget(const std::string& dotgit, const std::string& top) {
  auto text = smallFile(dotgit);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string named = withoutLineEnd(text->substr(8));
  if (named.empty()) return std::nullopt;
  return realPath(top, named);
}

std::string parentOf(const std::string& dir) {
  auto slash = dir.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

}  // namespace
}  // namespace toplevel

std::optional<std::string> discoverTopLevel(std::string_view dir) {
  auto found = discoverRepository(dir);
  if (!found) return std::nullopt;
  return std::move(found->topLevel);
}

namespace toplevel {
namespace {

// How a walk up from a directory ended.
enum class walkEnd {
  kRepository,  // at a layout read here: found
  kNone,        // at the root, no level holding a `.git` or a `HEAD`
  kUnsure,      // anywhere else: git decides
};

walkEnd walk(std::string_view dir, std::optional<Repository>& found) {
  std::string at = paths::Clean(dir);
  if (at.empty() || at.front() != '/') return walkEnd::kUnsure;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return walkEnd::kUnsure;
  // Git stops at the start's file system.
  const dev_t device = st.st_dev;
  for (;;) {
    std::string dotgit = at == "/" ? "/.git" : at + "/.git";
    auto dotgitExists = exists(dotgit, st);
    if (!dotgitExists) return walkEnd::kUnsure;
    if (*dotgitExists) {
      if (S_ISDIR(st.st_mode)) {
        found = repository(at, dotgit, dotgit, false);
      } else if (S_ISREG(st.st_mode)) {
        if (auto gitdir = gitfileTarget(dotgit, at)) found = repository(at, dotgit, *gitdir, true);
      }
      return found ? walkEnd::kRepository : walkEnd::kUnsure;
    }
    // A directory with a HEAD may be a Git directory itself (a bare
    // repository, or the inside of a `.git`): Git's answer differs there.
    auto head = exists(at == "/" ? "/HEAD" : at + "/HEAD", st);
    if (!head || *head) return walkEnd::kUnsure;
    if (at == "/") return walkEnd::kNone;
    at = parentOf(at);
    if (::stat(at.c_str(), &st) != 0 || st.st_dev != device) return walkEnd::kUnsure;
  }
}

}  // namespace
}  // namespace toplevel

std::optional<Repository> discoverRepository(std::string_view dir) {
  std::optional<Repository> found;
  (void)toplevel::walk(dir, found);
  return found;
}

bool outsideAnyRepository(std::string_view dir) {
  std::optional<Repository> found;
  return toplevel::walk(dir, found) == toplevel::walkEnd::kNone;
}

}  // namespace velmor::git
