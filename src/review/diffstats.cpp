/*
 * Splits a Git-style diff into lines once, keeping the section of the latest "diff --git" header
 * as the current file, and adds up counts over the sections. A flag records whether the scan is
 * inside a hunk, because the same leading characters mean a path header before the first "@@" and
 * a changed line after it. Paths are decoded by one helper wherever they appear, so quoted and
 * plain spellings compare equal. Lines before the first header are ignored.
 */
#include "review/diffstats.h"

#include <optional>

#include <fmt/format.h>

namespace velmor::review {

namespace {

// The value of a double-quoted string with C-style escapes (octal bytes
// included), nullopt when text is not exactly one such string.
std::optional<std::string> unquoteGitPath(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // The last character is the closing quote, so a backslash just before it has nothing to escape
    // and the text is rejected.
    if (++i >= t.size() - 1) return std::nullopt;
    char e = t[i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      default: {
        // Three octal digits, all before the closing quote.
        if (i + 3 > t.size() - 1) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = t[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        // Three octal digits reach 511 but a byte holds 255: \303 gives 3, 24, 195 and is kept,
        // while \400 gives 256 and is refused.
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        // The loop's own increment steps over the third digit.
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace

std::string diffFilePath(std::string_view text) {
  if (text.ends_with('\t')) text.remove_suffix(1);
  std::string path;
  if (auto q = unquoteGitPath(text)) {
    path = std::move(*q);
  } else {
    path = std::string(text);
  }
  if (path.starts_with("a/") || path.starts_with("b/")) path.erase(0, 2);
  return path;
}

std::vector<reviewFileDiff> reviewDiffFiles(std::string_view diff) {
  std::vector<reviewFileDiff> files;
  bool inHunk = false;
  size_t pos = 0;
  // A last line without a newline is still read; pos then becomes size + 1, which ends the loop.
  while (pos <= diff.size()) {
    size_t nl = diff.find('\n', pos);
    std::string_view line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? diff.size() + 1 : nl + 1;

    if (line.starts_with("diff --git ")) {
      inHunk = false;
      std::string_view rest = line.substr(11);
      reviewFileDiff f;
      f.Path = std::string(rest);
      // Unquoted paths may hold spaces, so every space is tried as the border until both sides
      // name the same path. A rename matches nowhere and keeps the raw header text until a "---"
      // or "+++" line replaces it.
      for (size_t sp = rest.find(' '); sp != std::string_view::npos; sp = rest.find(' ', sp + 1)) {
        std::string left = diffFilePath(rest.substr(0, sp));
        if (left == diffFilePath(rest.substr(sp + 1))) {
          f.Path = std::move(left);
          break;
        }
      }
      files.push_back(std::move(f));
      continue;
    }
    if (files.empty()) continue;
    reviewFileDiff& f = files.back();
    if (!inHunk && (line.starts_with("--- ") || line.starts_with("+++ "))) {
      std::string p = diffFilePath(line.substr(4));
      // "+++" follows "---", so the new name wins; for a deleted file "/dev/null" is passed over
      // and the old name stays.
      if (p != "/dev/null") f.Path = std::move(p);
    } else if (line.starts_with("@@ ")) {
      ++f.Hunks;
      inHunk = true;
    } else if (inHunk && line.starts_with('+')) {
      ++f.Additions;
    } else if (inHunk && line.starts_with('-')) {
      ++f.Deletions;
    } else if (line.starts_with("Binary files ") || line == "GIT binary patch") {
      f.Binary = true;
    }
  }
  return files;
}

reviewDiffStats summarizeReviewDiff(std::string_view diff) {
  reviewDiffStats s;
  for (const auto& f : reviewDiffFiles(diff)) {
    ++s.Files;
    s.Additions += f.Additions;
    s.Deletions += f.Deletions;
    s.Hunks += f.Hunks;
  }
  return s;
}

std::string FormatDiffStats(const reviewDiffStats& s) {
  return fmt::format("Diff: {} {}, +{}/-{} lines, {} {}", s.Files, s.Files == 1 ? "file" : "files", s.Additions,
                     s.Deletions, s.Hunks, s.Hunks == 1 ? "hunk" : "hunks");
}

}  // namespace velmor::review
