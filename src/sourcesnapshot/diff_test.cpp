#include "sourcesnapshot/diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::sourcesnapshot {
namespace diff_test {

namespace fs = std::filesystem;

struct File {
  std::string path, content, mode = "100644";
};

void Add(Manifest& m, std::vector<Entry>& side, const File& f) {
  std::string h = Digest(f.content);
  side.push_back({f.path, h, f.mode});
  m.Blobs[h] = f.content;
}

Manifest Make(const std::vector<File>& base, const std::vector<File>& target) {
  Manifest m;
  m.Version = 1;
  for (const auto& f : base) Add(m, m.Base, f);
  for (const auto& f : target) Add(m, m.Target, f);
  return m;
}

// What git prints for the two whole trees written out by hand.
std::string Oracle(const std::vector<File>& base, const std::vector<File>& target) {
  testing::TempDir tmp;
  for (auto [side, files] : {std::pair{"a", &base}, std::pair{"b", &target}}) {
    fs::create_directories(tmp / side);
    for (const auto& f : *files) {
      std::string p = tmp / (std::string(side) + "/" + f.path);
      testing::WriteFile(p, f.content, f.mode == "100755" ? 0755 : 0644);
    }
  }
  base::Command git;
  git.argv = {"git", "diff", "--no-index", "--no-prefix", "--no-color", "--", "a", "b"};
  git.env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  git.dir = tmp.path();
  git.allow_exit_codes = true;
  auto r = base::Run(base::Context::Background(), git);
  EXPECT_TRUE(r);
  return r ? r->stdout_data : "";
}

std::vector<std::string> DiffDirs(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("velmor-watch-diff-")) out.push_back(e.path());
  }
  return out;
}

class SnapshotDiff : public ::testing::Test {
 protected:
  void SetUp() override { env.Set("TMPDIR", tmp.path().c_str()); }
  void TearDown() override { EXPECT_TRUE(DiffDirs(tmp.path()).empty()); }
  testing::TempDir tmp;
  testing::ScopedEnv env;
  base::Context ctx = base::Context::Background();
};

TEST_F(SnapshotDiff, MatchesGitOnWholeTrees) {
  std::vector<File> base = {{"same.txt", "same\n"},
                            {"dir/changed.c", "int a;\n"},
                            {"gone.txt", "bye\n"},
                            {"dir/deep/keep.sh", "#!/bin/sh\n", "100755"},
                            {"mode.sh", "echo\n"},
                            {"empty", ""}};
  std::vector<File> target = {{"same.txt", "same\n"},
                              {"dir/changed.c", "int b;\n"},
                              {"new/file.txt", "hello\n"},
                              {"dir/deep/keep.sh", "#!/bin/sh\n", "100755"},
                              {"mode.sh", "echo\n", "100755"},
                              {"empty", ""}};
  std::string want = Oracle(base, target);
  // Lists as snapshots keep them (sorted by path) and in any other order.
  Manifest sorted = Make(base, target);
  auto byPath = [](const Entry& x, const Entry& y) { return x.Path < y.Path; };
  std::sort(sorted.Base.begin(), sorted.Base.end(), byPath);
  std::sort(sorted.Target.begin(), sorted.Target.end(), byPath);
  // Sorted but for the last entry, which the merge meets only at its end,
  // and a path listed twice in a row.
  Manifest lastOut = sorted;
  std::rotate(lastOut.Target.begin(), lastOut.Target.begin() + 1, lastOut.Target.end());
  Manifest twice = sorted;
  twice.Base.insert(twice.Base.begin() + 1, twice.Base[1]);
  for (const Manifest& m : {Make(base, target), sorted, lastOut, twice}) {
    auto got = Diff(ctx, base::Environment::Process(), m);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_NE(want.find("new file mode 100644"), std::string::npos);
  EXPECT_NE(want.find("deleted file mode 100644"), std::string::npos);
  EXPECT_NE(want.find("old mode 100644\nnew mode 100755"), std::string::npos);
  EXPECT_EQ(want.find("same.txt"), std::string::npos);

  // A path that is a file on one side and a directory on the other.
  std::vector<File> b2 = {{"x", "file\n"}};
  std::vector<File> t2 = {{"x/y", "nested\n"}};
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), Make(b2, t2)).value_or("<error>"), Oracle(b2, t2));
}

TEST_F(SnapshotDiff, EqualTreesAndMissingBlobs) {
  std::vector<File> files = {{"a.txt", "a"}, {"b/c.txt", "c"}};
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), Make(files, files)).value_or("<error>"), "");
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), Make({}, {})).value_or("<error>"), "");

  // An entry whose blob is missing is an empty file.
  Manifest m = Make({{"f", "text\n"}}, {});
  m.Target.push_back({"f", std::string(64, 'e'), "100644"});
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), m).value_or("<error>"), Oracle({{"f", "text\n"}}, {{"f", ""}}));
}

TEST_F(SnapshotDiff, InvalidPathFailsBeforeGit) {
  // Without git on the PATH an invalid path still names itself.
  env.Set("PATH", tmp.path().c_str());
  for (std::string bad : {"../x", "a/../b", "/abs", ".git/config", "a\\b", "x/.GIT", "x/.g\xc4\xb0t/y"}) {
    // On either side, alone or held alike by both.
    for (const Manifest& m : {Make({{"ok", "1"}}, {{bad, "2"}}), Make({{bad, "2"}}, {{"ok", "1"}}),
                              Make({{bad, "2"}}, {{bad, "2"}}), Make({{"z", "1"}, {bad, "2"}}, {{bad, "2"}})}) {
      auto r = Diff(ctx, base::Environment::Process(), m);
      ASSERT_FALSE(r) << bad;
      EXPECT_TRUE(r.error().Is(ErrInvalidDiffPath())) << bad;
      EXPECT_EQ(r.error().message(), "invalid diff path");
    }
  }
  auto nogit = Diff(ctx, base::Environment::Process(), Make({{"ok", "1"}}, {{"ok", "2"}}));
  ASSERT_FALSE(nogit);
  EXPECT_EQ(nogit.error().message(), "could not compute review diff");
}

TEST_F(SnapshotDiff, SixteenMiBBoundary) {
  // One new file whose diff lands exactly on the limit: measure the
  // output of a smaller one, then grow the content by the difference.
  auto sized = [](std::size_t n) { return std::string(n, 'x') + "\n"; };
  std::size_t guess = git::kDiffLimit - 4096;
  auto probe = Diff(ctx, base::Environment::Process(), Make({}, {{"big.txt", sized(guess)}}));
  ASSERT_TRUE(probe);
  std::size_t exact = guess + (git::kDiffLimit - probe->size());
  auto at = Diff(ctx, base::Environment::Process(), Make({}, {{"big.txt", sized(exact)}}));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->size(), git::kDiffLimit);
  auto over = Diff(ctx, base::Environment::Process(), Make({}, {{"big.txt", sized(exact + 1)}}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(git::ErrDiffTooLarge()));
  EXPECT_EQ(over.error().message(), "diff exceeds 16 MiB");
}

TEST_F(SnapshotDiff, WithoutTMPDIRTheSameText) {
  // The small tree then goes to the memory-backed directory.
  env.Set("TMPDIR", nullptr);
  std::vector<File> base = {{"d/e/one.txt", "1\n"}, {"two.sh", "2\n", "100755"}};
  std::vector<File> target = {{"d/e/one.txt", "one\n"}, {"d/three.txt", "3\n"}};
  std::string want = Oracle(base, target);
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), Make(base, target)).value_or("<error>"), want);
  EXPECT_NE(want.find("d/three.txt"), std::string::npos);
}

TEST_F(SnapshotDiff, CancelledContextRemovesTree) {
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(Diff(cctx, base::Environment::Process(), Make({{"a", "1"}}, {{"a", "2"}})));
}

}  // namespace diff_test
}  // namespace velmor::sourcesnapshot
