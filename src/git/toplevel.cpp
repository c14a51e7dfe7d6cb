#include "git/toplevel.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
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

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The rest of a line is blank or a comment.
bool blankOrComment(std::string_view rest) {
  rest = trimBlanks(rest);
  return rest.empty() || rest.front() == '#' || rest.front() == ';';
}

struct configFacts {
  bool bareNotFalse = false;  // core.bare set to anything but false
  bool worktree = false;      // core.worktree set
  bool includes = false;      // an include or includeIf section
  std::string version = "0";  // core.repositoryformatversion, last one
  std::vector<std::pair<std::string, std::string>> extensions;
};

// A section header line: the section's lower-cased name and whether it has
// a subsection. False for anything but the plain forms `[name]` and
// `[name "sub"]` followed by nothing but a comment.
bool header(std::string_view line, std::string& section, bool& sub) {
  line.remove_prefix(1);
  std::size_t i = 0;
  while (i < line.size() && (nameChar(line[i]) || line[i] == '.')) ++i;
  if (i == 0) return false;
  section = base::ToLower(line.substr(0, i));
  sub = false;
  if (auto dot = section.find('.'); dot != std::string::npos) {
    section.resize(dot);
    sub = true;
  }
  line.remove_prefix(i);
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line = trimBlanks(line);
    if (line.empty() || line.front() != '"') return false;
    auto close = line.find('"', 1);
    if (close == std::string_view::npos || line.substr(1, close - 1).find('\\') != std::string_view::npos) return false;
    line.remove_prefix(close + 1);
    sub = true;
  }
  if (line.empty() || line.front() != ']') return false;
  return blankOrComment(line.substr(1));
}

// A value's text: up to a comment outside quotes, blanks trimmed. False
// when a quote stays open or a backslash escapes anything (a line
// continuation may carry the next line into the value).
bool valueText(std::string_view raw, std::string& out, bool& quoted) {
  if (raw.find('\\') != std::string_view::npos) return false;
  bool in_quote = false;
  quoted = false;
  std::size_t end = raw.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') {
      in_quote = !in_quote;
      quoted = true;
    } else if (!in_quote && (raw[i] == '#' || raw[i] == ';')) {
      end = i;
      break;
    }
  }
  if (in_quote) return false;
  out = std::string(trimBlanks(raw.substr(0, end)));
  return true;
}

bool falseValue(const std::string& v) {
  std::string l = base::ToLower(v);
  return l.empty() || l == "false" || l == "no" || l == "off" || l == "0";
}

// The repository configuration as Git's setup reads it, for the few keys
// that decide where the worktree is. False when any line is outside the
// plain syntax read here, which Git may read differently or reject.
bool readConfig(std::string_view text, configFacts& facts) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  std::string section;
  bool sub = false;
  bool in_section = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return false;
    line = trimBlanks(line);
    if (blankOrComment(line)) continue;
    if (line.front() == '[') {
      if (!header(line, section, sub)) return false;
      in_section = true;
      if (section == "include" || section == "includeif") facts.includes = true;
      continue;
    }
    if (!in_section) return false;
    std::size_t k = 0;
    while (k < line.size() && nameChar(line[k])) ++k;
    if (k == 0 || !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) return false;
    std::string key = base::ToLower(line.substr(0, k));
    std::string_view rest = trimBlanks(line.substr(k));
    std::string value;
    bool has_value = false;
    bool quoted = false;
    if (!rest.empty() && rest.front() == '=') {
      if (!valueText(rest.substr(1), value, quoted)) return false;
      has_value = true;
    } else if (!blankOrComment(rest)) {
      return false;
    }
    if (sub) continue;
    // A key that decides the layout is read only in its plainest form.
    if (section == "core" && (key == "bare" || key == "worktree" || key == "repositoryformatversion") && quoted) {
      return false;
    }
    if (section == "core" && key == "bare") {
      if (!has_value || !falseValue(value)) facts.bareNotFalse = true;
    } else if (section == "core" && key == "worktree") {
      facts.worktree = true;
    } else if (section == "core" && key == "repositoryformatversion") {
      facts.version = value;
    } else if (section == "extensions") {
      facts.extensions.emplace_back(key, has_value ? value : "true");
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
  if (!readConfig(*text, facts) || facts.includes) return false;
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

std::optional<Repository> discoverRepository(std::string_view dir) {
  using namespace toplevel;
  std::string at = paths::Clean(dir);
  if (at.empty() || at.front() != '/') return std::nullopt;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Git stops at the start's file system.
  const dev_t device = st.st_dev;
  for (;;) {
    std::string dotgit = at == "/" ? "/.git" : at + "/.git";
    auto found = exists(dotgit, st);
    if (!found) return std::nullopt;
    if (*found) {
      if (S_ISDIR(st.st_mode)) return repository(at, dotgit, dotgit, false);
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      auto gitdir = gitfileTarget(dotgit, at);
      if (!gitdir) return std::nullopt;
      return repository(at, dotgit, *gitdir, true);
    }
    // A directory with a HEAD may be a Git directory itself (a bare
    // repository, or the inside of a `.git`): Git's answer differs there.
    auto head = exists(at == "/" ? "/HEAD" : at + "/HEAD", st);
    if (!head || *head) return std::nullopt;
    if (at == "/") return std::nullopt;
    at = parentOf(at);
    if (::stat(at.c_str(), &st) != 0 || st.st_dev != device) return std::nullopt;
  }
}

}  // namespace velmor::git
