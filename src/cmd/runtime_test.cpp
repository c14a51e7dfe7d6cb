/*
 * Covers the launcher from the reading of a command line up to the error for a release that is not
 * installed. The first tests call launcherRepositoryDir and resolveInvokedPath directly; the later
 * ones use a temporary home and Git repositories and go through DispatchCLI. The recorded argv[0]
 * is shared by the whole process, so tests that set it clear it at their end.
 */
#include "cmd/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "cmd/all_rows_fixture.h"
#include "git/root.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

using velmor::testing::TempDir;

// Each case pairs a command line with the directory whose pin decides. For "review --path=/p
// --repo /r" the answer is /p, because --path is applied after --repo whatever their order. For
// "watch /d --path /p" it is /d, because the positional argument is applied last. In "watch setup
// --unknown v /d" the word after the unknown flag is not taken for the directory.
TEST(LauncherTest, InPlaceTableAndRepositoryDirectory) {
  struct Case {
    cli::Args args;
    std::optional<std::string> dir;  // nullopt: runs in place
  };
  const std::optional<std::string> cwd = "/work/here";
  const std::vector<Case> cases = {
      // Always in place.
      {{"onboard", "reset"}, std::nullopt},
      {{"prepare", "--task", "h"}, std::nullopt},
      {{"task"}, std::nullopt},
      {{"task", "submit", "HANDLE"}, std::nullopt},
      {{"bootstrap", "status"}, std::nullopt},
      {{"help", "review"}, std::nullopt},
      {{"upgrade"}, std::nullopt},
      {{"--profile", "w", "status"}, std::nullopt},
      {{"notices"}, std::nullopt},
      {{"support", "bundle"}, std::nullopt},
      {{"doctor"}, std::nullopt},
      {{"self-update"}, std::nullopt},
      {{"runtime-info"}, std::nullopt},
      {{"preflight"}, std::nullopt},
      {{"watch", "supervise"}, std::nullopt},
      {{"watch", "task", "--repo", "/r"}, std::nullopt},
      {{"watch", "hook", "--dispatch"}, std::nullopt},
      {{"advisories"}, std::nullopt},
      {{"task", "repair", "HANDLE"}, std::nullopt},
      // Forwarded when pinned.
      {{}, cwd},
      {{"version"}, cwd},
      {{"bootstrap"}, cwd},
      {{"support"}, cwd},
      {{"onboard"}, cwd},
      {{"ziruvovod", "pack", "--check"}, cwd},
      {{"task", "submit", "extra", "deeper"}, std::nullopt},
      {{"watch", "status"}, cwd},
      {{"watch", "hook"}, cwd},
      {{"watch", "hook", "--dispatch=false"}, cwd},
      {{"review", "--base", "main"}, cwd},
      {{"review", "--path", "/p"}, "/p"},
      {{"review", "--path=/p", "--repo", "/r"}, "/p"},
      {{"review", "--repo", "/r"}, "/r"},
      {{"review", "--repo", "/r", "--repo", "/s"}, "/s"},
      // The directory argument wins for watch, setup and children of watch.
      {{"watch", "/d", "--path", "/p"}, "/d"},
      {{"watch", "--path", "/p"}, "/p"},
      {{"watch", "add", "../d"}, "../d"},
      {{"watch", "setup", "--unknown", "v", "/d"}, "/d"},
      // An unknown command is still forwarded; the launcher flags still count.
      {{"nosuch", "--path", "/p"}, "/p"},
      {{"nosuch", "/d"}, cwd},
      // A positional argument of another command is no directory.
      {{"review", "x"}, cwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The lookup adds the default help command to the tree, so each case gets a tree of its own.
    auto tree = all_rows::Tree();
    EXPECT_EQ(launcherRepositoryDir(*tree, all_rows::Rows(), c.args, *cwd), c.dir);
  }
}

// Looks a command line up and then executes it in the same tree, with a slice flag that has a
// default, where a first parse into the real flags would show.
TEST(LauncherTest, LookupLeavesTheTreeAsTheExecutionNeedsIt) {
  cli::Command root("velmor");
  auto& review = root.AddCommand("review");
  auto* exclude = review.Flags().StringSlice("exclude", "", {"default"}, "");
  auto* path = review.Flags().String("path", "", "", "");
  std::vector<std::string> seen;
  review.run = [&](cli::Command& c, const cli::Args&) -> base::Status {
    seen = *exclude;
    EXPECT_TRUE(c.Flags().Changed("exclude"));
    return base::Ok();
  };
  const CommandRow rows[] = {{.name = "review"}};
  const cli::Args args = {"review", "--exclude", "a", "--path", "/p"};

  EXPECT_EQ(launcherRepositoryDir(root, rows, args, "/cwd"), "/p");
  // Unchanged flags after a successful lookup show that the parse went into the copied
  // definitions.
  EXPECT_FALSE(review.Flags().Changed("exclude"));
  EXPECT_EQ(*path, "");
  ASSERT_TRUE(root.Execute(args));
  // The exact list shows that the given value replaced the default and that the lookup left no
  // element behind.
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(*path, "/p");
}

// A name without a slash is searched in PATH, one with a slash is joined to the working directory.
// The executable is reached through a link, so a result ending in velmor-real would mean that the
// link had been resolved.
TEST(LauncherTest, InvokedPathIsAbsoluteWithoutResolvingLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  velmor::testing::WriteFile(dir / "bin/velmor-real", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((dir / "bin/velmor-real").c_str(), (dir / "bin/velmor").c_str()), 0);
  // The first entry does not exist, so the search has to go on to the second.
  const std::vector<std::string> env = {"PATH=/nonexistent:" + dir.path() + "/bin"};

  EXPECT_EQ(resolveInvokedPath("velmor", "/cwd", env).value(), dir / "bin/velmor");
  EXPECT_EQ(resolveInvokedPath("./bin/velmor", dir.path(), env).value(), dir / "bin/velmor");
  // The dot segments are removed from the text of the path: bin/../bin/velmor becomes bin/velmor.
  EXPECT_EQ(resolveInvokedPath("bin/../bin/velmor", dir.path(), env).value(), dir / "bin/velmor");
  // No such file is created here: a path with slashes is cleaned, not checked for existence.
  EXPECT_EQ(resolveInvokedPath("/x/./y//velmor", "/cwd", env).value(), "/x/y/velmor");
  EXPECT_FALSE(resolveInvokedPath("absent-tool", "/cwd", env).has_value());
  EXPECT_FALSE(resolveInvokedPath("", "/cwd", env).has_value());
}

TEST(LauncherTest, RootIgnoresGitEnvironment) {
  testing::CommandEnv env;
  const std::string repo = env / "repo";
  auto init = base::Run(base::Context::Background(),
                        base::Command{.argv = {"git", "init", "-q", repo}, .env = env.Environment()});
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ASSERT_EQ(::mkdir((repo + "/sub").c_str(), 0755), 0);

  // A stray GIT_DIR from a hook environment must not redirect the lookup.
  env.Set("GIT_DIR", "/nonexistent");
  // The lookups below read the process's own environment, so the prepared variables have to be
  // applied first.
  auto applied = env.Apply();
  auto root = git::Root(base::Context::Background(), base::Environment::Process(), repo + "/sub");
  // The home directory lies outside the repository, so a lookup from there has to fail.
  auto none = git::Root(base::Context::Background(), base::Environment::Process(), env.Home());

  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(*root, repo);
  EXPECT_FALSE(none.has_value());
}

// Counts how often the tree is built: not at all when the executable is not the global command,
// and once when the launcher's lookup and the later execution share it.
TEST(LauncherTest, OnlyTheGlobalCommandLaunchesAndTheTreeIsBuiltOnce) {
  testing::CommandEnv env;
  auto applied = env.Apply();
  std::istringstream in;
  std::ostringstream out, err;
  int builds = 0;
  auto counted = [&builds] {
    ++builds;
    return all_rows::Tree();
  };

  // Another executable never consults pins, even in a worktree, and needs
  // no tree for that.
  setInvokedAs("/opt/velmor/bin/velmor");
  CommandTree other(counted);
  auto fromOther = DispatchCLI(base::Context::Background(), env.Env(), {"review"}, other, in, out, err);
  EXPECT_FALSE(fromOther.handled);
  EXPECT_TRUE(fromOther.status);
  EXPECT_EQ(builds, 0);

  // The global command outside Git runs in place, in the tree it looked in.
  setInvokedAs(env / ".local/bin/velmor");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(env.Home().c_str()), 0);
  CommandTree global(counted);
  auto fromGlobal = DispatchCLI(base::Context::Background(), env.Env(), {"review", "--path", env.Home()}, global, in, out, err);
  // The working directory belongs to the whole process, so it is restored before the results are
  // checked.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(fromGlobal.handled);
  EXPECT_TRUE(fromGlobal.status);
  EXPECT_EQ(out.str() + err.str(), "");
  EXPECT_EQ(builds, 1);
  // The same address before and after the execution shows that Root hands out the stored tree and
  // does not build another.
  cli::Command* looked = &global.Root();
  EXPECT_TRUE(global.Root().Execute({"review", "--path", env.Home()}));
  EXPECT_EQ(&global.Root(), looked);
  EXPECT_EQ(builds, 1);

  setInvokedAs("");
}

// A pin that cannot be honoured must end the command line: handled is true and the status is a
// failure, so the command does not run in the wrong version.
TEST(LauncherTest, PinnedCheckoutNeedsItsRelease) {
  testing::CommandEnv env;
  const std::string repo = env / "repo";
  auto init = base::Run(base::Context::Background(),
                        base::Command{.argv = {"git", "init", "-q", repo}, .env = env.Environment()});
  ASSERT_TRUE(init.has_value()) << init.error().message();
  const std::string pin = repo + "/.claude/skills/velmor-review/references/install.md";
  testing::WriteFile(pin, "## Select CLI release 2026.11.20.1\n");
  auto applied = env.Apply();
  std::istringstream in;
  std::ostringstream out, err;
  setInvokedAs(env / ".local/bin/velmor");
  CommandTree tree(all_rows::Tree);
  // The path is given with a trailing slash, yet the expected message names the pin without a
  // doubled one, because the pin is looked up under the root that Git reports.
  auto pinned = DispatchCLI(base::Context::Background(), env.Env(), {"review", "--path", repo + "/"}, tree, in, out, err);
  EXPECT_TRUE(pinned.handled);
  ASSERT_FALSE(pinned.status);
  EXPECT_EQ(pinned.status.error().message(),
            "checkout requires Velmor 2026.11.20.1 from " + pin +
                "; install that verified release with self-update --side-by-side --version 2026.11.20.1");

  // A pin file that cannot be read ends the command.
  testing::WriteFile(pin, "no pin here\n");
  // The tree already built by the first dispatch is used again, so a second lookup in it has to
  // work as well.
  auto broken = DispatchCLI(base::Context::Background(), env.Env(), {"review", "--path", repo}, tree, in, out, err);
  EXPECT_TRUE(broken.handled);
  ASSERT_FALSE(broken.status);
  EXPECT_EQ(broken.status.error().message(), "expected one CLI release pin in " + pin);
  setInvokedAs("");
}

}  // namespace
}  // namespace velmor::cmd
