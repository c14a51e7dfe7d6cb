/*
 * Runs Root against real repositories made in temporary directories. The tests cover different
 * names for one checkout, exported Git variables, linked worktrees with unusual names, and the
 * errors for places without a worktree. Repository identities are not exercised here.
 */
#include "watch/git.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sourcesnapshot/test_repo.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::watch {
namespace git_test {

namespace fs = std::filesystem;
using sourcesnapshot::testrepo::Repo;

TEST(WatchRoot, NamesOfOneCheckoutGiveOneRoot) {
  for (std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    Repo repo(format);
    repo.write("sub/deep/f.txt", "x");
    auto ctx = base::Context::Background();
    auto top = Root(ctx, repo.root());
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(*top, repo.root());
    EXPECT_EQ(Root(ctx, repo.path("sub/deep")).value_or(""), repo.root());
    fs::create_symlink(repo.root(), repo.tmp() + "/link");
    // The path goes through a link, yet the result must be the real root, as callers compare roots
    // as text.
    EXPECT_EQ(Root(ctx, repo.tmp() + "/link/sub").value_or(""), repo.root());

    // "" and a relative path are taken from the working directory.
    std::string old = fs::current_path();
    // The working directory belongs to the whole process, so the checks before it is restored are
    // EXPECTs, which do not leave the test early.
    fs::current_path(repo.path("sub"));
    EXPECT_EQ(Root(ctx, "").value_or(""), repo.root());
    EXPECT_EQ(Root(ctx, "deep").value_or(""), repo.root());
    fs::current_path(old);
  }
}

TEST(WatchRoot, ExportedGitVariablesAreIgnored) {
  Repo repo, other;
  repo.write("a", "1");
  repo.commitAll();
  testing::ScopedEnv env;
  // These variables point at a second valid repository, so obeying them would give a wrong root
  // rather than an error.
  env.Set("GIT_DIR", (other.root() + "/.git").c_str());
  env.Set("GIT_WORK_TREE", other.root().c_str());
  env.Set("GIT_INDEX_FILE", (other.root() + "/.git/index").c_str());
  auto ctx = base::Context::Background();
  EXPECT_EQ(Root(ctx, repo.root()).value_or(""), repo.root());
  // The command we prepare for Git carries no GIT_ variable but ours.
  base::Command cmd = filesystemGit("/d", {"status"});
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"git", "-C", "/d", "status"}));
  for (const auto& e : cmd.env) {
    if (e.starts_with("GIT_")) { EXPECT_EQ(e, "GIT_OPTIONAL_LOCKS=0"); }
  }
  EXPECT_EQ(cmd.env.back(), "GIT_OPTIONAL_LOCKS=0");
}

TEST(WatchRoot, LinkedWorktreeAndOddNames) {
  Repo repo;
  repo.write("a", "1");
  repo.commitAll();
  // The names hold a newline, bytes that are not UTF-8 and a final space: trimming more than Git's
  // one closing newline would break the last.
  for (std::string name : std::vector<std::string>{"wt", "new\nline", "bad\xff\xfe", "trailing "}) {
    SCOPED_TRACE(name);
    std::string wt = repo.tmp() + "/" + name;
    // A worktree can only be added from an existing commit, hence the commitAll above.
    repo.git({"worktree", "add", "-q", "--detach", wt});
    fs::create_directories(wt + "/d");
    EXPECT_EQ(Root(base::Context::Background(), wt + "/d").value_or("<error>"), wt);
  }
}

TEST(WatchRoot, Errors) {
  testing::TempDir tmp;
  auto ctx = base::Context::Background();
  auto outside = Root(ctx, tmp.path());
  ASSERT_FALSE(outside);
  const std::string& msg = outside.error().message();
  // The slash after "using" shows that the executable was found and named by its absolute path.
  EXPECT_TRUE(msg.starts_with("resolve Git worktree " + tmp.path() + " using /")) << msg;
  EXPECT_NE(msg.find(": exit status 128 (fatal: not a git repository"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(")")) << msg;
  EXPECT_EQ(base::ExitCode(outside.error()), 128);

  auto missing = Root(ctx, tmp / "missing");
  ASSERT_FALSE(missing);
  // Resolving links fails before Git is started, so the error is still a plain "does not exist".
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  Repo bare;
  bare.git({"init", "-q", "--bare", bare.tmp() + "/bare.git"});
  // A bare repository is a repository, but has no worktree to report.
  EXPECT_FALSE(Root(ctx, bare.tmp() + "/bare.git"));
}

}  // namespace git_test
}  // namespace velmor::watch
