/*
 * Finds the one Git repository a tool call works in. Paths are gathered from known keys and text
 * patterns of the tool's JSON input, or failing that from the targets a shell command writes. Each
 * is walked up to something that exists and resolved to its Git root. One distinct root is the
 * answer and several are an error; with none, an explicitly named directory is an error, and
 * otherwise the working directory and then the fallback are tried.
 */
#include "hooks/repository.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "git/root.h"
#include "paths/paths.h"

namespace velmor::hooks {

const base::Error& ErrExplicitOutsideGit() {
  static const base::Error e = base::Error::Sentinel("explicit working directory is outside Git");
  return e;
}

const base::Error& ErrSpansRepositories() {
  static const base::Error e = base::Error::Sentinel("tool spans multiple repositories");
  return e;
}

namespace repository {
namespace {

// Group 1 keeps its quotes, so visitText can tell the two quoting styles apart. The double-quoted
// form steps over escapes, so an escaped quote does not end the value.
const RE2& workdirPattern() {
  static const RE2 re(R"re((?:["']?(?:workdir|cwd)["']?)\s*:\s*("(?:[^"\\]|\\.)*"|'[^']*'))re");
  return re;
}

// A header may also follow a backslash and an n, as in a patch still inside a string literal. The
// path stops at a backslash or quote, so the literal's next escape is not taken into the name.
const RE2& patchHeaderPattern() {
  static const RE2 re(R"re((?:^|\n|\\n)\*\*\* (?:Update File|Add File|Delete File|Move to): ([^\r\n\\"']+))re");
  return re;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted value with the escapes of a quoted string literal; any
// other escape, a line feed or an invalid code point makes it undecodable.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i is at the letter and the digits follow it: \x41 has n = 2, reads 4 and 1, and gives 4
        // * 16 + 1 = 65, the letter A.
        if (i + n >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          int d = hexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default: {
        // An octal escape has exactly three digits, the first being e itself: \101 gives 64 + 0 +
        // 1 = 65.
        if (e < '0' || e > '7' || i + 2 >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three digits reach \777, which is 511 and does not fit a byte.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Gathered {
  std::vector<std::string> candidates;
  // Set once a working directory is named, even if its value cannot be decoded, so that
  // hookRepository does not quietly use cwd instead.
  bool explicit_dir = false;
};

void visitText(std::string_view text, Gathered& g) {
  // Each pattern needs its literal: most commands have neither, and a
  // pattern compiled for nothing costs every hook its start-up pages.
  const bool names_dir = text.find("workdir") != std::string_view::npos || text.find("cwd") != std::string_view::npos;
  const bool names_patch = text.find("*** ") != std::string_view::npos;
  std::size_t pos = 0;
  while (names_dir && pos <= text.size()) {
    re2::StringPiece groups[2];
    if (!workdirPattern().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) break;
    g.explicit_dir = true;
    std::string_view v(groups[1].data(), groups[1].size());
    // The pattern matched both quotes, so v has at least two characters and front() is valid.
    if (v.front() == '"') {
      if (auto decoded = unquote(v)) g.candidates.push_back(std::move(*decoded));
    } else {
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      g.candidates.emplace_back(v);
    }
    // Goes on after the whole match, which is never empty, so pos grows each round and the loop
    // ends.
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  pos = 0;
  while (names_patch && pos <= text.size()) {
    re2::StringPiece groups[2];
    if (!patchHeaderPattern().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) break;
    g.candidates.emplace_back(trimSpace(std::string_view(groups[1].data(), groups[1].size())));
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
}

// Strings are searched as text and objects by key; arrays and other values add nothing. Nested
// input is followed, so {"input":{"cmd":"..."}} reaches the command text.
void visit(const base::JSON& value, Gathered& g) {
  if (value.is_string()) {
    visitText(value.get_ref<const std::string&>(), g);
    return;
  }
  if (!value.is_object()) return;
  for (const char* key : {"workdir", "cwd", "path", "file_path", "filename"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    g.candidates.push_back(it->get<std::string>());
    // A file path is only a hint: if it lies outside Git, cwd may still decide. A working
    // directory rules that out.
    if (std::string_view(key) == "workdir" || std::string_view(key) == "cwd") g.explicit_dir = true;
  }
  for (const char* key : {"command", "cmd", "code", "patch", "input"}) {
    auto it = value.find(key);
    if (it != value.end()) visit(*it, g);
  }
}

// "/" and "." are their own parents, which is how the upward walk in hookRepository knows to stop.
std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return paths::Clean(path.substr(0, slash));
}

}  // namespace
}  // namespace repository

base::Result<std::string> hookRepository(const base::Context& ctx, const base::Environment& env,
                                         std::string_view fallback, std::string_view tool_input,
                                         std::string_view cwd) {
  repository::Gathered g;
  // Input that does not parse gives no candidates, which leaves cwd and then the fallback.
  auto decoded = base::Parse(tool_input);
  if (decoded) repository::visit(*decoded, g);

  if (g.candidates.empty() && decoded && decoded->is_object()) {
    std::size_t before = g.candidates.size();
    for (const char* key : {"command", "cmd"}) {
      auto it = decoded->find(key);
      if (it == decoded->end() || !it->is_string()) continue;
      for (auto& t : shellWritePaths(ctx, it->get_ref<const std::string&>())) g.candidates.push_back(std::move(t));
    }
    if (g.candidates.size() > before) {
      // All or nothing: given "/a/x" and "b", both are dropped and cwd decides. When all are
      // absolute they count as an explicit directory, so a write outside Git is an error and is
      // not credited to cwd.
      bool all_absolute = true;
      for (std::size_t i = before; i < g.candidates.size(); ++i) {
        if (g.candidates[i].empty() || g.candidates[i][0] != '/') all_absolute = false;
      }
      g.explicit_dir = all_absolute;
      if (!all_absolute) g.candidates.resize(before);
    }
  }

  // A patch names many files in few directories: git runs once per
  // directory, and a second root already decides the answer.
  std::map<std::string, std::optional<std::string>> roots_of;
  std::set<std::string> roots;
  for (const std::string& candidate : g.candidates) {
    if (roots.size() > 1) break;
    // Without a working directory a relative path stays relative (to ours).
    std::string path = !candidate.empty() && candidate[0] == '/' ? paths::Clean(candidate)
                                                                 : paths::Join({cwd, candidate});
    // The path may not exist yet. For /r/new/a.txt with only /r present, this tries /r/new and
    // then /r.
    for (;;) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        std::string dir = S_ISDIR(st.st_mode) ? path : repository::parentDir(path);
        auto [it, fresh] = roots_of.try_emplace(dir);
        // An empty entry records that git found no root, so a directory outside Git is not asked
        // about twice either.
        if (fresh) {
          auto root = git::Root(ctx, env, dir);
          if (root) it->second = std::move(*root);
        }
        // A candidate outside Git adds no root, so it cannot conflict: one file in a repository
        // and one outside any still give that repository.
        if (it->second) roots.insert(*it->second);
        break;
      }
      std::string parent = repository::parentDir(path);
      if (parent == path) break;
      path = std::move(parent);
    }
  }
  if (roots.size() > 1) return std::unexpected(ErrSpansRepositories());
  if (roots.size() == 1) return *roots.begin();
  if (g.explicit_dir) return std::unexpected(ErrExplicitOutsideGit());
  auto root = git::Root(ctx, env, cwd);
  // The fallback serves only when the input named no path at all; otherwise the failure for cwd is
  // returned.
  if (!root && g.candidates.empty() && !fallback.empty()) return git::Root(ctx, env, fallback);
  return root;
}

}  // namespace velmor::hooks
