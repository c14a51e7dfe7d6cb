/*
 * Each repository test builds a throwaway repository, takes a baseline with baselineOf, and checks
 * either the paths it recorded or what turnDiff shows after more edits. Whatever is written before
 * the baselineOf call counts as already there, and whatever is written after it is the turn's, so
 * the order of these steps is the substance of each test. The closing tests cover a plain
 * directory and the Git call that the watcher builds.
 */
#include "sessionwatch/edit_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sessionwatch/git_runner.h"
#include "sourcesnapshot/capture.h"
#include "support/git_repo.h"

namespace velmor::sessionwatch {
namespace edit_scope_test {

using testing::gitrepo::Repo;

// The extra variable is added after the prefix is stripped, since it starts with GIT_ itself and
// would otherwise be removed again.
base::Environment gitEnv() { return base::Environment::Process().WithoutPrefix("GIT_").With("GIT_CONFIG_NOSYSTEM", "1"); }

// A failure is recorded without stopping the test, which then goes on with an empty baseline. A
// test that expects an error calls initialEditFiles itself.
EditBaseline baselineOf(const std::string& root) {
  auto b = initialEditFiles(base::Context::Background(), gitEnv(), root);
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : EditBaseline{};
}

// The paths come out in the map's byte order, so expected lists must be written that way:
// ".gitignore" before letters, and "HEAD" before "a.txt".
std::vector<std::string> pathsOf(const EditBaseline& b) {
  std::vector<std::string> out;
  for (const auto& [p, f] : b) out.push_back(p);
  return out;
}

// The turn's diff of the worktree as it is now against baseline.
std::string turnDiff(const std::string& root, const EditBaseline& baseline) {
  sourcesnapshot::Capture c;
  auto ctx = base::Context::Background();
  auto st = sourcesnapshot::CaptureWorktree(
      ctx, {.Workspace = true, .Dir = root, .Output = sourcesnapshot::CaptureOutput::kManifest, .Env = gitEnv()}, c);
  // A capture that finds nothing to report is an error of its own kind, which here means an empty
  // diff. Any other error fails the test.
  if (!st) {
    EXPECT_TRUE(st.error().Is(sourcesnapshot::ErrNoChanges())) << st.error().message();
    return {};
  }
  auto d = editScope(ctx, baseline, c.Skipped, *c.Snapshot);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? *d : std::string();
}

// The parameter is the repository's object format, which each test hands to Repo.
class EditBaselineTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EditBaselineTest, BaseIsTheMergeBaseWithTheFirstDefaultBranchFound) {
  Repo r(GetParam());
  r.write("shared.txt", "one\n");
  std::string fork = r.commitAll("fork point");
  // origin has main but no HEAD; the local branch has moved on since.
  r.git({"update-ref", "refs/remotes/origin/main", fork});
  // From here HEAD is ahead of the fork point, so a base of HEAD and a base of the fork point give
  // different baselines.
  r.git({"checkout", "-q", "-b", "topic"});
  r.write("topic.txt", "committed on the topic branch\n");
  r.commitAll("topic work");
  r.write("shared.txt", "one\ntwo\n");
  // A candidate naming something other than a commit is passed over; one
  // naming a tag of the commit is that commit.
  std::string blob = testing::gitrepo::trimmed(r.git({"hash-object", "-w", "--stdin"}, false, "not a commit\n"));
  r.git({"update-ref", "refs/remotes/origin/HEAD", blob});
  r.git({"tag", "-a", "-m", "fork", "fork-tag", fork});
  // For an annotated tag, rev-parse gives the id of the tag object and not of the commit, so the
  // ref must be followed through the tag to reach the fork point.
  r.git({"update-ref", "refs/remotes/origin/main", testing::gitrepo::trimmed(r.git({"rev-parse", "fork-tag"}))});
  EditBaseline b = baselineOf(r.root());
  // topic.txt has no uncommitted change. It is listed only because the comparison starts at the
  // fork point; against HEAD the list would be shared.txt alone.
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"shared.txt", "topic.txt"}));
  EXPECT_EQ(b["topic.txt"].Body, "committed on the topic branch\n");
  EXPECT_EQ(b["shared.txt"].Mode, "100644");
}

TEST_P(EditBaselineTest, WithoutDefaultBranchesTheBaseIsHEAD) {
  Repo r(GetParam());
  // Switching before the first commit leaves no default branch behind: "work" is the only branch
  // that ever gets a commit.
  r.git({"checkout", "-q", "-b", "work"});
  r.write("kept.txt", "k\n");
  r.write("gone.txt", "g\n");
  r.commitAll();
  r.write("kept.txt", "k2\n");
  std::filesystem::remove(r.path("gone.txt"));
  r.write("new.txt", "n\n");
  r.write(".gitignore", "ignored.txt\n");
  r.write("ignored.txt", "i\n");
  EditBaseline b = baselineOf(r.root());
  // ignored.txt is missing because the .gitignore applies although it is itself still untracked.
  // gone.txt is listed because HEAD has it and the worktree does not.
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{".gitignore", "gone.txt", "kept.txt", "new.txt"}));
  EXPECT_TRUE(b["gone.txt"].Deleted);
  EXPECT_TRUE(b["gone.txt"].Mode.empty());
  EXPECT_EQ(b["kept.txt"].Body, "k2\n");
}

TEST_P(EditBaselineTest, UnrelatedCandidateFailsWithTheMergeBaseError) {
  Repo r(GetParam());
  r.git({"checkout", "-q", "-b", "work"});
  r.write("a.txt", "a\n");
  r.commitAll();
  // An orphan branch starts without a parent, so its commit shares no ancestor with "work".
  r.git({"checkout", "-q", "--orphan", "main"});
  r.write("b.txt", "b\n");
  r.commitAll("unrelated");
  r.git({"checkout", "-q", "work"});
  auto b = initialEditFiles(base::Context::Background(), gitEnv(), r.root());
  ASSERT_FALSE(b);
  // git merge-base exits with 1 when there is no common ancestor. The candidate names a real
  // commit, so the error is returned and HEAD is not used in its place.
  EXPECT_EQ(b.error().message(), "git merge-base HEAD refs/heads/main: exit status 1");
}

TEST_P(EditBaselineTest, WorktreeFileNamedHEADAndRenamesStagedBeforeTheStart) {
  Repo r(GetParam());
  r.write("a.txt", "moved content\n");
  // With such a file in the worktree, a bare HEAD argument can mean a revision or a path to Git.
  r.write("HEAD", "a file, not a revision\n");
  r.commitAll();
  r.write("HEAD", "changed file named HEAD\n");
  r.git({"mv", "a.txt", "b.txt"});
  EditBaseline b = baselineOf(r.root());
  // The staged rename is recorded as two separate paths, the old one deleted and the new one with
  // its contents, not as one renamed entry.
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"HEAD", "a.txt", "b.txt"}));
  EXPECT_TRUE(b["a.txt"].Deleted);
  EXPECT_EQ(b["HEAD"].Body, "changed file named HEAD\n");
  // The rename happened before the turn: the turn's diff has nothing of it.
  EXPECT_EQ(turnDiff(r.root(), b), "");
  r.write("b.txt", "moved content\nand edited in the turn\n");
  std::string d = turnDiff(r.root(), b);
  EXPECT_NE(d.find("+and edited in the turn"), std::string::npos) << d;
  // a.txt is absent both in the baseline and now, so its two sides are equal and it drops out of
  // the diff.
  EXPECT_EQ(d.find("a.txt"), std::string::npos) << d;
}

TEST_P(EditBaselineTest, NestedRepositoryIsLeftOut) {
  Repo r(GetParam());
  r.write("top.txt", "t\n");
  r.commitAll();
  r.write("nested/inner.txt", "inner\n");
  // With a .git of its own, nested is a separate repository, and inner.txt is no longer an
  // untracked file of the outer one.
  testing::gitrepo::gitIn(r.path("nested"), {"init", "-q"});
  r.write("loose.txt", "l\n");
  EditBaseline b = baselineOf(r.root());
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"loose.txt"}));
}

TEST_P(EditBaselineTest, EditScopeKeepsOnlyTheTurnsChanges) {
  Repo r(GetParam());
  r.write("before.txt", "base\n");
  r.write("recreated.txt", "base version\n");
  r.write("image.bin", "text at base\n");
  r.commitAll();
  r.write("before.txt", "base\nchanged before the turn\n");
  std::filesystem::remove(r.path("recreated.txt"));
  // The length is given because a plain literal would end at the NUL and leave the text "bin". All
  // seven bytes are needed for the file to be binary.
  r.write("image.bin", std::string("bin\0ary", 7));
  EditBaseline b = baselineOf(r.root());
  EXPECT_TRUE(b["recreated.txt"].Deleted);
  EXPECT_EQ(b["image.bin"].Excluded, "binary");

  EXPECT_EQ(turnDiff(r.root(), b), "") << "edits before the turn are not the turn's";
  r.write("recreated.txt", "base version\n");
  r.write("image.bin", "text at base\ntext now\n");
  std::string d = turnDiff(r.root(), b);
  EXPECT_EQ(d.find("before.txt"), std::string::npos) << d;
  // Absent at the start: new, although the base commit has the same file.
  EXPECT_NE(d.find("new file mode 100644"), std::string::npos) << d;
  EXPECT_NE(d.find("+base version"), std::string::npos) << d;
  // Binary at the start: compared with the base commit's version.
  EXPECT_NE(d.find("+text now"), std::string::npos) << d;
  // The first line is the same in the base commit and now, so it may appear as context but not as
  // an addition.
  EXPECT_EQ(d.find("+text at base"), std::string::npos) << d;
}

// Runs each test above twice, with 40-digit and with 64-digit object ids, so that nothing can
// depend on the length of an id.
INSTANTIATE_TEST_SUITE_P(ObjectFormats, EditBaselineTest, ::testing::Values("sha1", "sha256"));

TEST(EditBaselinePlainDirectoryTest, EveryFileBelongsToTheBaseline) {
  testing::TempDir dir;
  std::string root = dir.path() + "/plain";
  std::filesystem::create_directories(root + "/sub");
  testing::WriteFile(root + "/a.txt", "a\n");
  // The executable bit on disk is what gives this file the mode "100755" below, as there is no Git
  // index here to take it from.
  testing::WriteFile(root + "/sub/b.txt", "b\n", 0755);
  EditBaseline b = baselineOf(root);
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(b["sub/b.txt"].Mode, "100755");
  EXPECT_EQ(turnDiff(root, b), "");
  testing::WriteFile(root + "/a.txt", "a\nturn\n");
  EXPECT_NE(turnDiff(root, b).find("+turn"), std::string::npos);

  // A directory without files gives an empty baseline and no error.
  testing::TempDir empty;
  EXPECT_TRUE(baselineOf(empty.path()).empty());
}

TEST(WatcherGitTest, CallTurnsHooksMonitorPromptsAndLazyFetchOff) {
  git::Call c = filesystemGit("/repo", {"status"});
  EXPECT_EQ(c.checkout, "/repo");
  EXPECT_EQ(c.config, (std::vector<std::string>{"core.hooksPath=/dev/null", "core.fsmonitor=false"}));
  // The order counts in this comparison: the last two settings are appended to what the underlying
  // call already carries.
  EXPECT_EQ(c.env, (std::vector<std::string>{"GIT_OPTIONAL_LOCKS=0", "GIT_NO_LAZY_FETCH=1", "GIT_TERMINAL_PROMPT=0"}));
  std::vector<std::string> env = git::Environment({"GIT_DIR=/elsewhere", "HOME=/h"}, c.env);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GIT_DIR="); }), 0);
  // The twelve bytes split into "a", "dir/", an empty name and "b c". The directory and the empty
  // name are dropped, and the space stays part of its name.
  EXPECT_EQ(zNames(std::string("a\0dir/\0\0b c\0", 12)), (std::vector<std::string>{"a", "b c"}));
}

}  // namespace edit_scope_test
}  // namespace velmor::sessionwatch
