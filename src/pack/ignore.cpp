#include "pack/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/text.h"

namespace velmor::pack {

namespace ignore {

constexpr std::string_view kBuiltinRules[] = {"node_modules/", ".git/",    ".publication-locks/", ".env",  ".env.*",
                                              ".DS_Store",     "coverage/", "tmp/",                ".cache/", "Dockerfile"};
constexpr std::size_t kMaxIgnoreFileBytes = 1 << 20;

// One rune of s at i (a malformed byte counts as one rune of its own).
char32_t NextRune(std::string_view s, std::size_t& i) {
  auto [r, n] = base::DecodeRune(s.substr(i));
  i += n == 0 ? 1 : n;
  return r;
}

// A class member character: "-" and "]" must be quoted, and a quote needs
// something after it.
bool ClassChar(std::string_view p, std::size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  out = NextRune(p, i);
  return true;
}

// Parses the class starting after "[" at i; matched tells whether r is in
// it. False for a malformed class.
bool MatchClass(std::string_view p, std::size_t& i, char32_t r, bool& matched) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    i++;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      i++;
      break;
    }
    char32_t lo, hi;
    if (!ClassChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      if (!ClassChar(p, i, hi)) return false;
    }
    if (lo <= r && r <= hi) in = true;
    ranges++;
  }
  matched = in != negate;
  return true;
}

bool WellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i++;
      NextRune(p, i);
    } else if (p[i] == '[') {
      i++;
      bool unused;
      if (!MatchClass(p, i, 0, unused)) return false;
    } else {
      i++;
    }
  }
  return true;
}

// Whether the pattern element at pi matches the rune at ni; advances both.
bool MatchOne(std::string_view p, std::size_t& pi, std::string_view n, std::size_t& ni) {
  if (ni >= n.size()) return false;
  std::size_t save = ni;
  char32_t r = NextRune(n, ni);
  switch (p[pi]) {
    case '?':
      pi++;
      return r != '/';
    case '[': {
      pi++;
      bool matched = false;
      if (!MatchClass(p, pi, r, matched)) return false;
      return matched;
    }
    case '\\':
      pi++;
      [[fallthrough]];
    default: {
      char32_t want = NextRune(p, pi);
      if (want != r) {
        ni = save;
        return false;
      }
      return true;
    }
  }
}

}  // namespace ignore

using namespace ignore;

bool MatchPattern(std::string_view p, std::string_view n) {
  if (!WellFormed(p)) return false;
  // Backtracking over the last star alone suffices: a star never crosses
  // "/", and every later star can absorb what an earlier one would.
  std::size_t pi = 0, ni = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size() || pi < p.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_n = ni;
      continue;
    }
    if (pi < p.size()) {
      std::size_t tp = pi, tn = ni;
      if (MatchOne(p, tp, n, tn)) {
        pi = tp;
        ni = tn;
        continue;
      }
    }
    // Let the last star take one more rune, unless that rune is "/".
    if (star_p != std::string_view::npos && star_n < n.size() && n[star_n] != '/') {
      NextRune(n, star_n);
      pi = star_p;
      ni = star_n;
      continue;
    }
    return false;
  }
  return true;
}

bool IgnoreRules::Ignored(std::string_view path, bool is_dir) const {
  std::string_view base = path.substr(path.rfind('/') + 1);
  for (const std::string& raw : rules) {
    std::string rule = base::TrimSpace(raw);
    if (rule.empty()) continue;
    bool dir_only = rule.back() == '/';
    if (dir_only) rule.pop_back();
    bool under = path.size() > rule.size() && path.starts_with(rule) && path[rule.size()] == '/';
    if (dir_only && !is_dir && !under) continue;
    if (path == rule || base == rule || under || MatchPattern(rule, path) || MatchPattern(rule, base)) return true;
  }
  return false;
}

base::Result<IgnoreRules> LoadIgnore(const base::ConfinedRoot& root) {
  IgnoreRules out;
  for (std::string_view r : kBuiltinRules) out.rules.emplace_back(r);
  auto fd = root.OpenFile(kIgnoreFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return out;
    return base::Fail(base::Error::Wrap(fd.error(), "read .ziruvovodignore"));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::Error::Wrap(base::Error::Errno("fstat", kIgnoreFileName, errno), "read .ziruvovodignore"));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("read .ziruvovodignore: not a regular file");
  auto data = base::ReadAll(fd->get(), kMaxIgnoreFileBytes);
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "read .ziruvovodignore"));
  for (const std::string& line : base::Split(*data, "\n")) {
    std::string rule = base::TrimSpace(line);
    if (rule.empty() || rule.starts_with('#')) continue;
    out.rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace velmor::pack
