/*
 * Checks Root and the identity lookups against real repositories, linked worktrees and plain
 * directories built for each test. Expected values are the fixtures' own paths compared as exact
 * strings, because one checkout reached by several names has to give a single key. Exported GIT_
 * variables that point at a second repository show whose checkout is answered for. The failure
 * tests tell a directory outside any repository from a lookup that merely failed, since only the
 * first may leave a path in a record.
 */
#include "git/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "git/run.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::git {
namespace root_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

TEST(Root, NamesOfOneCheckoutGiveOneRoot) {
  for (std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    Repo repo(format);
    repo.write("sub/deep/f.txt", "x");
    auto ctx = base::Context::Background();
    auto top = Root(ctx, base::Environment::Process(), repo.root());
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(*top, repo.root());
    EXPECT_EQ(Root(ctx, base::Environment::Process(), repo.path("sub/deep")).value_or(""), repo.root());
    fs::create_symlink(repo.root(), repo.tmp() + "/link");
    EXPECT_EQ(Root(ctx, base::Environment::Process(), repo.tmp() + "/link/sub").value_or(""), repo.root());

    // "" and a relative path are taken from the working directory.
    std::string old = fs::current_path();
    // The working directory belongs to the whole process. The checks before it is put back are
    // EXPECTs, which carry on after a mismatch, so a wrong answer does not skip the restore.
    fs::current_path(repo.path("sub"));
    EXPECT_EQ(Root(ctx, base::Environment::Process(), "").value_or(""), repo.root());
    EXPECT_EQ(Root(ctx, base::Environment::Process(), "deep").value_or(""), repo.root());
    fs::current_path(old);
  }
}

TEST(Root, ExportedGitVariablesAreIgnored) {
  Repo repo, other;
  repo.write("a", "1");
  repo.commitAll();
  testing::ScopedEnv env;
  // All three name the other repository, so an answer of other.root() would mean that one of them
  // was obeyed. A plain repository is read from its files, so the Command checks below cover what
  // a git child would get.
  env.Set("GIT_DIR", (other.root() + "/.git").c_str());
  env.Set("GIT_WORK_TREE", other.root().c_str());
  env.Set("GIT_INDEX_FILE", (other.root() + "/.git/index").c_str());
  auto ctx = base::Context::Background();
  EXPECT_EQ(Root(ctx, base::Environment::Process(), repo.root()).value_or(""), repo.root());
  // The command we prepare for Git carries no GIT_ variable but ours, and
  // asks for untranslated messages.
  env.Set("LC_ALL", "de_DE.UTF-8");
  // Command only builds the call and starts nothing, so /d need not exist.
  base::Command cmd = Command(base::Environment::Process(), filesystemGit("/d", {"status"}));
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"git", "-C", "/d", "status"}));
  for (const auto& e : cmd.env) {
    if (e.starts_with("GIT_")) { EXPECT_EQ(e, "GIT_OPTIONAL_LOCKS=0"); }
  }
  // Inherited GIT_ entries are removed before the call's own variables are set, which is why this
  // one survives.
  EXPECT_EQ(cmd.env.back(), "GIT_OPTIONAL_LOCKS=0");
  // notARepository searches git's message for English text, so the German locale must not reach
  // the child.
  EXPECT_EQ(base::EnvLookup(cmd.env, "LC_ALL"), "C");

  // Settings of a call go before its arguments; its variables replace ours.
  Call call;
  call.checkout = "/d";
  call.config = {std::string(kHooksOff), std::string(kFSMonitorOff)};
  call.args = {"--git-dir=/g", "ls-files"};
  call.env = {"LC_ALL=C.UTF-8", "GIT_TERMINAL_PROMPT=0"};
  cmd = Command(base::Environment::Process(), call);
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"git", "-C", "/d", "-c", "core.hooksPath=/dev/null", "-c",
                                                "core.fsmonitor=false", "--git-dir=/g", "ls-files"}));
  // The call's variables are set after LC_ALL=C and therefore win.
  EXPECT_EQ(base::EnvLookup(cmd.env, "LC_ALL"), "C.UTF-8");
  // The value must be replaced, not added: with two entries, the one in force would depend on how
  // the child searches its environment.
  EXPECT_EQ(std::count_if(cmd.env.begin(), cmd.env.end(), [](const std::string& e) { return e.starts_with("LC_ALL="); }),
            1);
  EXPECT_EQ(base::EnvLookup(cmd.env, "GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(base::EnvLookup(cmd.env, "GIT_DIR"), std::nullopt);
}

TEST(Root, LinkedWorktreeAndOddNames) {
  Repo repo;
  repo.write("a", "1");
  repo.commitAll();
  // A newline inside the name, bytes that are not UTF-8 and a final space must all come back
  // unchanged, so nothing on the way may trim or re-encode a path.
  for (std::string name : std::vector<std::string>{"wt", "new\nline", "bad\xff\xfe", "trailing "}) {
    SCOPED_TRACE(name);
    std::string wt = repo.tmp() + "/" + name;
    repo.git({"worktree", "add", "-q", "--detach", wt});
    fs::create_directories(wt + "/d");
    EXPECT_EQ(Root(base::Context::Background(), base::Environment::Process(), wt + "/d").value_or("<error>"), wt);
  }
}

TEST(Root, Errors) {
  testing::TempDir tmp;
  auto ctx = base::Context::Background();
  auto outside = Root(ctx, base::Environment::Process(), tmp.path());
  ASSERT_FALSE(outside);
  const std::string& msg = outside.error().message();
  // The slash shows that the path found for git replaced the bare name "git" in the message.
  EXPECT_TRUE(msg.starts_with("resolve Git worktree " + tmp.path() + " using /")) << msg;
  EXPECT_NE(msg.find(": exit status 128 (fatal: not a git repository"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(")")) << msg;
  // The exit code is still found through the wrapping error, which keeps git's failure as its
  // cause.
  EXPECT_EQ(base::ExitCode(outside.error()), 128);

  // Resolving links fails before git is tried, and that error is returned unwrapped, so it still
  // reads as "does not exist".
  auto missing = Root(ctx, base::Environment::Process(), tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  Repo bare;
  bare.git({"init", "-q", "--bare", bare.tmp() + "/bare.git"});
  // The HEAD in the bare repository makes the file reading give up, and git itself has no worktree
  // to report.
  EXPECT_FALSE(Root(ctx, base::Environment::Process(), bare.tmp() + "/bare.git"));
}

TEST(Identity, SharedByWorktreesAndIgnoringGitEnvironment) {
  for (std::string format : {"sha1", "sha256"}) {
    Repo repo(format);
    repo.write("a", "1");
    repo.commitAll();
    std::string wt = repo.tmp() + "/wt";
    repo.git({"worktree", "add", "-q", "--detach", wt});
    fs::create_symlink(repo.root(), repo.tmp() + "/link");
    Repo other;
    testing::ScopedEnv env;
    env.Set("GIT_DIR", (other.root() + "/.git").c_str());
    env.Set("GIT_WORK_TREE", other.root().c_str());
    auto ctx = base::Context::Background();
    auto id = RepositoryIdentity(ctx, base::Environment::Process(), repo.root());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, repo.root() + "/.git");
    // The worktree's own Git directory lies under .git/worktrees; its commondir file leads back to
    // the shared .git, hence the same identity.
    EXPECT_EQ(RepositoryIdentity(ctx, base::Environment::Process(), wt).value_or(""), *id);
    EXPECT_EQ(RepositoryIdentity(ctx, base::Environment::Process(), repo.tmp() + "/link").value_or(""), *id);
    EXPECT_EQ(storableIdentity(ctx, base::Environment::Process(), wt).value_or(""), *id);
  }
}

TEST(Identity, FallbacksOnlyWhereGitSaidSo) {
  testing::TempDir tmp;
  auto ctx = base::Context::Background();
  EXPECT_FALSE(RepositoryIdentity(ctx, base::Environment::Process(), tmp.path()));
  EXPECT_EQ(repositoryIdentity(ctx, base::Environment::Process(), tmp.path()), tmp.path());
  EXPECT_EQ(storableIdentity(ctx, base::Environment::Process(), tmp.path()), tmp.path());
  // A missing directory or a git that did not finish: nothing to keep.
  EXPECT_EQ(repositoryIdentity(ctx, base::Environment::Process(), tmp / "gone"), tmp / "gone");
  // Git exits with 128 here too, but complains that it cannot change to the directory, so the
  // message and not the code decides.
  EXPECT_EQ(storableIdentity(ctx, base::Environment::Process(), tmp / "gone"), std::nullopt);
  Repo repo;
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // An ended context skips the file reading even for this plain repository, and the git run fails.
  // The result is the checkout path, not the path ending in /.git that a successful lookup gives.
  EXPECT_EQ(repositoryIdentity(ended, base::Environment::Process(), repo.root()), repo.root());
  EXPECT_EQ(storableIdentity(ended, base::Environment::Process(), repo.root()), std::nullopt);
}

}  // namespace root_test
}  // namespace velmor::git
