/*
 * Holds Diff to real git: the same file lists become a Manifest for Diff and a scratch repository
 * whose two trees `git diff` compares, and the texts must match byte for byte. Further tests apply
 * the patch to a checkout, and pin the order of path checks, the size limit and cancellation. The
 * fixture points TMPDIR at a directory of its own, and its teardown fails a test that leaves a
 * diff directory there. Nearly all of it needs git on the PATH.
 */
#include "sourcesnapshot/diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/text.h"

#include "base/process.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::sourcesnapshot {
namespace diff_test {

namespace fs = std::filesystem;

struct File {
  std::string path, content, mode = "100644";
};

// The entry holds only the digest and the content goes into Blobs under it, so files of equal
// content share one blob.
void Add(Manifest& m, std::vector<Entry>& side, const File& f) {
  std::string h = Digest(f.content);
  side.push_back({f.path, h, f.mode});
  m.Blobs[h] = f.content;
}

// Keeps the order the lists are written in. A test that wants the sorted merge rather than the map
// has to list or sort its entries by path.
Manifest Make(const std::vector<File>& base, const std::vector<File>& target) {
  Manifest m;
  m.Version = 1;
  for (const auto& f : base) Add(m, m.Base, f);
  for (const auto& f : target) Add(m, m.Target, f);
  return m;
}

base::Result<base::RunResult> Git(const std::string& dir, std::vector<std::string> args,
                                  std::optional<std::string> input = std::nullopt) {
  base::Command git;
  // The identity lets commit work on a machine with no Git configuration. With quotePath off,
  // bytes above ASCII appear raw in paths, while a tab is still quoted.
  git.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "core.quotePath=false"};
  git.argv.insert(git.argv.end(), args.begin(), args.end());
  // An inherited GIT_DIR or GIT_INDEX_FILE would send these commands to another repository than
  // dir.
  git.env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  git.dir = dir;
  git.stdin_data = std::move(input);
  // A command that exits non-zero still yields a result, so the apply checks can report its
  // exit_code and stderr.
  git.allow_exit_codes = true;
  return base::Run(base::Context::Background(), git);
}

void WriteTree(const std::string& dir, const std::vector<File>& files) {
  for (const auto& e : fs::directory_iterator(dir)) {
    // Files of the tree written before must go, or the next `add -A` would stage them again. The
    // repository itself stays.
    if (e.path().filename() != ".git") fs::remove_all(e.path());
  }
  for (const auto& f : files) {
    fs::path p = fs::path(dir) / f.path;
    fs::create_directories(p.parent_path());
    testing::WriteFile(p, f.content, f.mode == "100755" ? 0755 : 0644);
  }
}

// What `git diff` prints for the two trees committed one after the other
// in a repository of their own.
std::string Oracle(const std::vector<File>& base, const std::vector<File>& target) {
  testing::TempDir tmp;
  EXPECT_TRUE(Git(tmp.path(), {"init", "-q"}));
  std::string trees[2];
  int i = 0;
  for (const auto* side : {&base, &target}) {
    WriteTree(tmp.path(), *side);
    EXPECT_TRUE(Git(tmp.path(), {"add", "-A"}));
    // write-tree stores the index as a tree object and prints its id, so two trees can be compared
    // without a commit.
    auto t = Git(tmp.path(), {"write-tree"});
    EXPECT_TRUE(t);
    trees[i++] = t ? base::TrimSpace(t->stdout_data) : "";
  }
  auto r = Git(tmp.path(), {"diff", "--no-color", trees[0], trees[1]});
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
  // Plain byte order, the same comparison mergeSorted checks with.
  auto byPath = [](const Entry& x, const Entry& y) { return x.Path < y.Path; };
  std::sort(sorted.Base.begin(), sorted.Base.end(), byPath);
  std::sort(sorted.Target.begin(), sorted.Target.end(), byPath);
  // Sorted but for the last entry, which the merge meets only at its end,
  // and a path listed twice in a row.
  Manifest lastOut = sorted;
  // Moves dir/changed.c from the front to the end. The merge has already collected differing
  // entries when it finds that path below same.txt, so this also shows they are dropped before the
  // map starts over; kept, they would be listed twice.
  std::rotate(lastOut.Target.begin(), lastOut.Target.begin() + 1, lastOut.Target.end());
  Manifest twice = sorted;
  // Doubles dir/deep/keep.sh, which breaks the strict order at the second copy. Both sides hold
  // the file alike, so the map leaves out both copies and the text stays the same.
  twice.Base.insert(twice.Base.begin() + 1, twice.Base[1]);
  for (const Manifest& m : {Make(base, target), sorted, lastOut, twice}) {
    auto got = Diff(ctx, base::Environment::Process(), m);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // These look at git's own text, so the comparison above cannot pass on trees that fail to show a
  // creation, a deletion and a mode change.
  EXPECT_NE(want.find("new file mode 100644"), std::string::npos);
  EXPECT_NE(want.find("deleted file mode 100644"), std::string::npos);
  EXPECT_NE(want.find("old mode 100644\nnew mode 100755"), std::string::npos);
  EXPECT_EQ(want.find("same.txt"), std::string::npos);

  // A path that is a file on one side and a directory on the other.
  std::vector<File> b2 = {{"x", "file\n"}};
  // "x" sorts before "x/y" and the two never compare equal, so this is one deletion and one
  // creation.
  std::vector<File> t2 = {{"x/y", "nested\n"}};
  EXPECT_EQ(Diff(ctx, base::Environment::Process(), Make(b2, t2)).value_or("<error>"), Oracle(b2, t2));
}

TEST_F(SnapshotDiff, NamesTheRepositorysPathsAndAppliesToTheBase) {
  const std::string body = "one\ntwo\nthree\nfour\nfive\nsix\n";
  std::vector<File> base = {{"long.py", body},
                            {"Foo.py", "class Foo:\n    pass\n"},
                            {"gone.txt", "bye\n"},
                            {"emptied", ""},
                            {"kept/na\xc3\xafve.py", "x = 1\n"},
                            {"tab\there.txt", "t\n"}};
  std::vector<File> target = {{"pkg/long2.py", body},
                              {"foo.py", "class Foo:\n    pass\n"},
                              {"added.txt", "new\n"},
                              {"empty-new", ""},
                              {"kept/na\xc3\xafve.py", "x = 2\n"},
                              {"tab\there.txt", "tab\n"},
                              {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9\n"}};
  auto got = Diff(ctx, base::Environment::Process(), Make(base, target));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Oracle(base, target));
  // The tab path comes out in quotes with the tab escaped, the UTF-8 one as raw bytes.
  for (std::string line : {"diff --git a/added.txt b/added.txt\n", "diff --git a/gone.txt b/gone.txt\n",
                           "rename from long.py\nrename to pkg/long2.py\n", "rename from Foo.py\nrename to foo.py\n",
                           "+++ b/kept/na\xc3\xafve.py\n", "diff --git \"a/tab\\there.txt\" \"b/tab\\there.txt\"\n"}) {
    EXPECT_NE(got->find(line), std::string::npos) << line;
  }

  // The patch applies to a checkout of the base and makes the target.
  testing::TempDir repo;
  ASSERT_TRUE(Git(repo.path(), {"init", "-q"}));
  WriteTree(repo.path(), base);
  ASSERT_TRUE(Git(repo.path(), {"add", "-A"}));
  ASSERT_TRUE(Git(repo.path(), {"commit", "-qm", "base"}));
  auto check = Git(repo.path(), {"apply", "--check", "-"}, *got);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exit_code, 0) << check->stderr_data;
  // With --index the patch changes both worktree and index, so the contents can be read from disk
  // and the names from ls-files.
  auto applied = Git(repo.path(), {"apply", "--index", "-"}, *got);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->exit_code, 0) << applied->stderr_data;
  for (const auto& f : target) EXPECT_EQ(testing::ReadFile(fs::path(repo.path()) / f.path), f.content) << f.path;
  auto left = Git(repo.path(), {"ls-files"});
  ASSERT_TRUE(left);
  // Each target file was found above, so an equal count means no deleted or renamed path is left
  // in the index.
  EXPECT_EQ(std::count(left->stdout_data.begin(), left->stdout_data.end(), '\n'), target.size());
}

TEST_F(SnapshotDiff, EqualTreesAndMissingBlobs) {
  std::vector<File> files = {{"a.txt", "a"}, {"b/c.txt", "c"}};
  // The "<error>" fallback keeps a failure from passing for the empty diff.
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
      // Even an invalid path held alike by both sides must fail, though it would print nothing:
      // the check comes before the comparison.
      auto r = Diff(ctx, base::Environment::Process(), m);
      ASSERT_FALSE(r) << bad;
      EXPECT_TRUE(r.error().Is(ErrInvalidDiffPath())) << bad;
      EXPECT_EQ(r.error().message(), "invalid diff path");
    }
  }
  // Valid paths get as far as running git and fail with another message, which proves git really
  // is out of reach above.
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
  // Each added x adds one byte and the rest of the text keeps its length. If that rest took 150
  // bytes, the probe would be 3946 short of the limit and exact would be the limit less 150.
  std::size_t exact = guess + (git::kDiffLimit - probe->size());
  auto at = Diff(ctx, base::Environment::Process(), Make({}, {{"big.txt", sized(exact)}}));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->size(), git::kDiffLimit);
  // One byte more fails, so the limit itself is still allowed.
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
  // Cancelled before Diff starts, so the call must fail; the teardown then checks that no
  // directory is left.
  cancel();
  EXPECT_FALSE(Diff(cctx, base::Environment::Process(), Make({{"a", "1"}}, {{"a", "2"}})));
}

}  // namespace diff_test
}  // namespace velmor::sourcesnapshot
