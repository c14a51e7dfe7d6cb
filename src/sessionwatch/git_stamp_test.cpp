/*
 * Runs Git in temporary repositories and compares the stamps taken before and after each change,
 * so the tests rest on what Git really writes. Repository cases first take a stamp from a plain
 * layout, or build a layout that must be refused. The user case points HOME at a temporary
 * directory and adds configuration and ignore files there step by step.
 */
#include "sessionwatch/git_stamp.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace git_stamp_test {

using testing::gitrepo::Repo;

// Every change of Git's own state that a worktree watch cannot see moves
// the stamp; reading the repository does not.
TEST(GitStampTest, MovesWithGitStateTheWatchesCannotSee) {
  struct change {
    const char* name;
    std::function<void(const Repo&)> apply;
  };
  const change changes[] = {
      {"commit without a file change", [](const Repo& r) { r.git({"commit", "-q", "--allow-empty", "-m", "e"}); }},
      {"staged file", [](const Repo& r) { r.git({"add", "b.txt"}); }},
      {"branch switch", [](const Repo& r) { r.git({"checkout", "-q", "-b", "other"}); }},
      {"detached HEAD", [](const Repo& r) { r.git({"checkout", "-q", "--detach"}); }},
      {"refs packed", [](const Repo& r) { r.git({"pack-refs", "--all"}); }},
      {"exclude file", [](const Repo& r) { r.write(".git/info/exclude", "b.txt\n"); }},
      {"configuration", [](const Repo& r) { r.git({"config", "status.showUntrackedFiles", "no"}); }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.write("a.txt", "one\n");
    repo.commitAll("base");
    // Left untracked so that the staged file case has something to add; the add then rewrites the
    // index.
    repo.write("b.txt", "untracked\n");
    auto before = RepositoryGitStamp(repo.root());
    ASSERT_TRUE(before);
    // Neither command rewrites the index, whereas git status may refresh it and so move the stamp.
    repo.git({"ls-files", "--others", "--cached"});
    repo.git({"log", "-1"});
    EXPECT_EQ(RepositoryGitStamp(repo.root()), before) << "a read moved the stamp";
    c.apply(repo);
    EXPECT_NE(RepositoryGitStamp(repo.root()), before);
  }
}

TEST(GitStampTest, RefusesLayoutsItsFilesCannotTell) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commitAll("base");
  repo.git({"worktree", "add", "-q", repo.tmp() + "/linked"});
  EXPECT_FALSE(RepositoryGitStamp(repo.tmp() + "/linked"));
  EXPECT_FALSE(RepositoryGitStamp(repo.tmp()));

  repo.git({"config", "include.path", "/elsewhere"});
  EXPECT_FALSE(RepositoryGitStamp(repo.root()));
  // The check searches for the word include anywhere in the file, so a stamp here also shows that
  // unsetting the key left no empty section header behind.
  repo.git({"config", "--unset", "include.path"});
  ASSERT_TRUE(RepositoryGitStamp(repo.root()));
  repo.write(".git/HEAD", "ref: refs/remotes/origin/main\n");
  EXPECT_FALSE(RepositoryGitStamp(repo.root()));
}

TEST(GitStampTest, UserStampFollowsTheUsersFilesAndRefusesNamedOnes) {
  testing::TempDir home;
  const auto env = base::Environment().With("HOME", home.path()).With("GIT_CONFIG_NOSYSTEM", "1");
  auto before = UserGitStamp(env);
  ASSERT_TRUE(before);
  testing::WriteFile(home.path() + "/.config/git/ignore", "*.log\n");
  auto ignored = UserGitStamp(env);
  ASSERT_TRUE(ignored);
  EXPECT_NE(ignored, before);
  // Found although it is written with a capital F, because the file's text is lowered before the
  // search.
  testing::WriteFile(home.path() + "/.gitconfig", "[core]\n\texcludesFile = ~/.ignore-elsewhere\n");
  EXPECT_FALSE(UserGitStamp(env));
  EXPECT_FALSE(UserGitStamp(base::Environment().With("HOME", home.path()).With("GIT_CONFIG_GLOBAL", "/x")));
}

}  // namespace git_stamp_test
}  // namespace velmor::sessionwatch
