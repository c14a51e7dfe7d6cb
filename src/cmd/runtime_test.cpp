#include "cmd/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

using velmor::testing::TempDir;

cli::RunFunc Noop() {
  return [](cli::Command&, const cli::Args&) -> base::Status { return {}; };
}

// A tree shaped like the real one where the launcher looks.
std::unique_ptr<cli::Command> FakeTree() {
  auto root = std::make_unique<cli::Command>("velmor");
  root->PersistentFlags().String("profile", "", "", "");
  auto leaf = [](cli::Command& parent, const char* use) -> cli::Command& {
    auto& c = parent.AddCommand(use);
    c.run = Noop();
    return c;
  };
  auto& review = leaf(*root, "review");
  review.Flags().String("path", "", "", "");
  review.Flags().String("repo", "", "", "");
  review.Flags().String("base", "", "", "");
  review.Flags().Bool("json", "", false, "");
  leaf(leaf(*root, "onboard"), "reset");
  leaf(*root, "prepare");
  leaf(leaf(*root, "task"), "submit");
  leaf(*root, "bootstrap").AddCommand("status").run = Noop();
  for (const char* name : {"upgrade", "status", "notices", "doctor", "self-update", "runtime-info", "preflight", "version"}) {
    leaf(*root, name);
  }
  leaf(*root, "support").AddCommand("bundle").run = Noop();
  auto& watch = leaf(*root, "watch");
  watch.Flags().String("path", "", "", "");
  auto& hook = leaf(watch, "hook");
  hook.Flags().Bool("dispatch", "", false, "");
  leaf(watch, "status");
  leaf(watch, "add");
  leaf(watch, "supervise");
  leaf(watch, "setup");
  return root;
}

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
      {{"watch", "hook", "--dispatch"}, std::nullopt},
      // Forwarded when pinned.
      {{}, cwd},
      {{"version"}, cwd},
      {{"bootstrap"}, cwd},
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
    auto tree = FakeTree();
    EXPECT_EQ(launcherRepositoryDir(*tree, c.args, *cwd), c.dir);
  }
}

TEST(LauncherTest, InvokedPathIsAbsoluteWithoutResolvingLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  velmor::testing::WriteFile(dir / "bin/velmor-real", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((dir / "bin/velmor-real").c_str(), (dir / "bin/velmor").c_str()), 0);
  const std::vector<std::string> env = {"PATH=/nonexistent:" + dir.path() + "/bin"};

  EXPECT_EQ(resolveInvokedPath("velmor", "/cwd", env).value(), dir / "bin/velmor");
  EXPECT_EQ(resolveInvokedPath("./bin/velmor", dir.path(), env).value(), dir / "bin/velmor");
  EXPECT_EQ(resolveInvokedPath("bin/../bin/velmor", dir.path(), env).value(), dir / "bin/velmor");
  EXPECT_EQ(resolveInvokedPath("/x/./y//velmor", "/cwd", env).value(), "/x/y/velmor");
  EXPECT_FALSE(resolveInvokedPath("absent-tool", "/cwd", env).has_value());
  EXPECT_FALSE(resolveInvokedPath("", "/cwd", env).has_value());
}

TEST(LauncherTest, WorktreeRootIgnoresGitEnvironment) {
  TempDir dir;
  auto init = base::Run(base::Context::Background(),
                        base::Command{.argv = {"git", "init", "-q", dir.path()}, .env = base::CurrentEnvironment()});
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string want = real;
  std::free(real);

  // A stray GIT_DIR from a hook environment must not redirect the lookup.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  auto root = worktreeRoot(base::Context::Background(), dir / "sub");
  TempDir outside;
  auto none = worktreeRoot(base::Context::Background(), outside.path());
  ::unsetenv("GIT_DIR");

  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(*root, want);
  EXPECT_FALSE(none.has_value());
}

TEST(LauncherTest, OnlyTheGlobalCommandLaunches) {
  TempDir home;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  std::istringstream in;
  std::ostringstream out, err;

  // Another executable never consults pins, even in a worktree.
  setInvokedAs("/opt/velmor/bin/velmor");
  auto other = DispatchCLI(base::Context::Background(), {"review"}, in, out, err);
  EXPECT_FALSE(other.handled);
  EXPECT_TRUE(other.status);

  // The global command outside Git runs in place too.
  setInvokedAs(home / ".local/bin/velmor");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  auto global = DispatchCLI(base::Context::Background(), {"review", "--path", home.path()}, in, out, err);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(global.handled);
  EXPECT_TRUE(global.status);
  EXPECT_EQ(out.str() + err.str(), "");

  ::setenv("HOME", saved.c_str(), 1);
  setInvokedAs("");
}

}  // namespace
}  // namespace velmor::cmd
