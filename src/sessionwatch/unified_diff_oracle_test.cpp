// Random file pairs against the tools that read and write unified diffs:
// our diff applies byte for byte with `git apply` and with `patch`, and
// changes no more lines than `diff --minimal` (every pair here stays below
// the cost cap) nor than `git diff --no-index`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "sessionwatch/unified_diff.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace unified_diff_oracle_test {

namespace fs = std::filesystem;

// VELMOR_SESSIONWATCH_FULL runs many more rounds.
int Rounds() { return std::getenv("VELMOR_SESSIONWATCH_FULL") ? 200 : 6; }
constexpr int kFilesPerRound = 50;

struct Pair {
  std::string path;
  std::optional<std::string> a, b;  // nullopt: the path is not on that side
};

std::vector<std::string> Words(std::mt19937& rng, std::size_t n, int kind) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; i++) {
    switch (kind) {
      case 0:  // a small alphabet
        out.push_back(std::string(1, static_cast<char>('a' + rng() % 3)));
        break;
      case 1:  // text with the lines source files repeat
        switch (rng() % 6) {
          case 0: out.push_back(""); break;
          case 1: out.push_back("}"); break;
          default: out.push_back("line " + std::to_string(rng() % 100000)); break;
        }
        break;
      default:  // mostly distinct lines
        out.push_back("text " + std::to_string(rng()));
    }
  }
  return out;
}

// A copy with a few runs deleted, inserted or replaced: long equal runs
// between the edits.
std::vector<std::string> Edited(std::mt19937& rng, std::vector<std::string> lines, int kind) {
  for (int k = 1 + rng() % 8; k > 0; k--) {
    std::size_t at = rng() % (lines.size() + 1);
    std::size_t len = 1 + rng() % 4;
    auto fresh = Words(rng, len, kind);
    switch (rng() % 3) {
      case 0:
        lines.erase(lines.begin() + at, lines.begin() + std::min(lines.size(), at + len));
        break;
      case 1:
        lines.insert(lines.begin() + at, fresh.begin(), fresh.end());
        break;
      default:
        for (std::size_t i = at; i < std::min(lines.size(), at + len); i++) lines[i] = fresh[i - at];
    }
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines, bool crlf, std::mt19937& rng) {
  std::string out;
  for (const auto& l : lines) {
    // Mostly one ending per file, now and then the other.
    out += l + (crlf != (rng() % 20 == 0) ? "\r\n" : "\n");
  }
  return out;
}

Pair RandomPair(std::mt19937& rng, int index) {
  // Names with a space or a quote go through the quoting.
  std::string path = "f" + std::to_string(index) + (index % 7 == 3 ? " spaced.txt" : index % 11 == 5 ? "\"q\".txt" : ".txt");
  if (index % 5 == 1) path = "dir/" + path;
  const int kind = static_cast<int>(rng() % 3);
  const bool crlf = rng() % 4 == 0;
  std::vector<std::string> a, b;
  if (rng() % 3 == 0) {
    // Independent sides, small.
    a = Words(rng, rng() % 60, kind);
    b = Words(rng, rng() % 60, kind);
  } else {
    a = Words(rng, rng() % (kind == 0 ? 100 : 2000), kind);
    b = Edited(rng, a, kind);
  }
  Pair p{path, Join(a, crlf, rng), Join(b, crlf, rng)};
  // No final newline on either side or both.
  for (auto* side : {&p.a, &p.b}) {
    if (!(*side)->empty() && rng() % 4 == 0) (*side)->pop_back();
  }
  switch (rng() % 12) {
    case 0: p.a = std::nullopt; break;  // added
    case 1: p.b = std::nullopt; break;  // deleted
    case 2: p.a = ""; break;            // was empty
    case 3: p.b = ""; break;            // emptied
    default: break;
  }
  return p;
}

sourcesnapshot::Manifest Make(const std::vector<Pair>& pairs) {
  sourcesnapshot::Manifest m;
  m.Version = 1;
  for (const auto& p : pairs) {
    for (auto [content, side] : {std::pair{&p.a, &m.Base}, std::pair{&p.b, &m.Target}}) {
      if (!*content) continue;
      std::string h = sourcesnapshot::Digest(**content);
      side->push_back({p.path, h, "100644"});
      m.Blobs[h] = **content;
    }
  }
  std::sort(m.Base.begin(), m.Base.end(), [](auto& x, auto& y) { return x.Path < y.Path; });
  std::sort(m.Target.begin(), m.Target.end(), [](auto& x, auto& y) { return x.Path < y.Path; });
  return m;
}

// Removed and added lines of a unified diff, read through its hunk headers
// (which the count checks: a hunk short of its lines fails the test).
std::size_t ChangedLines(std::string_view diff) {
  std::size_t changed = 0, at = 0;
  long oldLeft = 0, newLeft = 0;
  while (at < diff.size()) {
    std::size_t nl = diff.find('\n', at);
    std::string_view line = diff.substr(at, nl - at);
    at = nl + 1;
    if (oldLeft > 0 || newLeft > 0) {
      if (line.starts_with("\\")) continue;
      EXPECT_FALSE(line.empty());
      if (line.empty()) return changed;
      if (line[0] == '-') changed++, oldLeft--;
      else if (line[0] == '+') changed++, newLeft--;
      else oldLeft--, newLeft--;
      continue;
    }
    if (line.starts_with("@@ -")) {
      auto count = [](std::string_view r) -> long {
        auto comma = r.find(',');
        return comma == std::string_view::npos ? 1 : std::stol(std::string(r.substr(comma + 1)));
      };
      std::size_t plus = line.find(" +");
      std::string_view o = line.substr(4, plus - 4), n = line.substr(plus + 2);
      oldLeft = count(o);
      newLeft = count(n.substr(0, n.find(' ')));
    }
  }
  EXPECT_EQ(oldLeft, 0);
  EXPECT_EQ(newLeft, 0);
  return changed;
}

// `diff -r -N --minimal` of the two trees, changed lines per file.
std::map<std::string, std::size_t> MinimalCounts(std::string_view out) {
  std::map<std::string, std::size_t> counts;
  const std::string head = "diff -r -N -a --minimal ";
  std::string current;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string_view line = out.substr(at, nl - at);
    at = nl + 1;
    if (line.starts_with(head)) {
      // "a/<path> b/<path>", both in C quotes when the path needs them
      // (here only for \" and \\).
      std::string_view names = line.substr(head.size());
      if (names.starts_with('"')) {
        current.clear();
        for (std::size_t i = 3; i < names.size() && names[i] != '"'; i++) {
          if (names[i] == '\\') i++;
          current += names[i];
        }
      } else {
        current = std::string(names.substr(2, (names.size() - 5) / 2));
      }
      counts[current] = 0;
    } else if (line.starts_with("< ") || line.starts_with("> ")) {
      counts[current]++;
    }
  }
  return counts;
}

std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testing::ReadFile(e.path().string());
  }
  return out;
}

base::RunResult Tool(const std::vector<std::string>& argv, const std::string& dir) {
  base::Command cmd;
  cmd.argv = argv;
  cmd.env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  cmd.env.push_back("GIT_CONFIG_NOSYSTEM=1");
  // No repository above the scratch directory takes part.
  cmd.env.push_back("GIT_CEILING_DIRECTORIES=" + fs::path(dir).parent_path().string());
  cmd.env.push_back("LC_ALL=C");
  cmd.dir = dir;
  cmd.allow_exit_codes = true;
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r) << argv[0] << ": " << r.error().message();
  return r ? *r : base::RunResult{};
}

void WriteTree(const fs::path& root, const std::vector<Pair>& pairs, bool newSide) {
  fs::create_directories(root);
  for (const auto& p : pairs) {
    const auto& content = newSide ? p.b : p.a;
    if (content) {
      fs::create_directories((root / p.path).parent_path());
      testing::WriteFile((root / p.path).string(), *content, 0644);
    }
  }
}

TEST(UnifiedDiffOracle, RandomPairsApplyAndStayMinimal) {
  std::mt19937 rng(33);
  for (int round = 0; round < Rounds(); round++) {
    std::vector<Pair> pairs;
    for (int i = 0; i < kFilesPerRound; i++) pairs.push_back(RandomPair(rng, i));
    testing::TempDir tmp;
    const fs::path root = tmp.path();
    WriteTree(root / "a", pairs, false);
    WriteTree(root / "b", pairs, true);

    auto whole = Diff(base::Context::Background(), Make(pairs));
    ASSERT_TRUE(whole) << whole.error().message();
    testing::WriteFile((root / "our.patch").string(), *whole);

    // Changed lines per file against diff --minimal, in total against git.
    auto minimal = MinimalCounts(Tool({"diff", "-r", "-N", "-a", "--minimal", "a", "b"}, root.string()).stdout_data);
    std::size_t ours = 0;
    for (const auto& p : pairs) {
      auto one = Diff(base::Context::Background(), Make({p}));
      ASSERT_TRUE(one);
      const std::size_t changed = ChangedLines(*one);
      EXPECT_LE(changed, minimal[p.path]) << "round " << round << " " << p.path;
      ours += changed;
    }
    auto git = Tool({"git", "diff", "--no-index", "--no-renames", "--no-color", "-a", "a", "b"}, root.string());
    EXPECT_EQ(git.exit_code, 1) << git.stderr_data;
    EXPECT_LE(ours, ChangedLines(git.stdout_data)) << "round " << round;

    // Applied to a copy of the old tree, both tools give the new tree.
    const auto want = ReadTree(root / "b");
    for (const auto& [name, argv] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"git", {"git", "apply", "--whitespace=nowarn", "../our.patch"}},
             {"patch", {"patch", "-p1", "--binary", "--fuzz=0", "--force", "--quiet", "--no-backup-if-mismatch", "-i", "../our.patch"}}}) {
      const fs::path into = root / ("applied-" + name);
      fs::copy(root / "a", into, fs::copy_options::recursive);
      auto applied = Tool(argv, into.string());
      EXPECT_EQ(applied.exit_code, 0) << name << " round " << round << ": " << applied.stdout_data << applied.stderr_data;
      auto got = ReadTree(into);
      EXPECT_EQ(got.size(), want.size()) << name << " round " << round;
      for (const auto& [path, content] : want) {
        EXPECT_EQ(got[path], content) << name << " round " << round << " " << path;
      }
    }
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round << " failed; patch:\n" << whole->substr(0, 4000);
      return;
    }
  }
}

}  // namespace unified_diff_oracle_test
}  // namespace velmor::sessionwatch
