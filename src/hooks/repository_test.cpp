/*
 * Runs shellWritePaths over single command lines, and hookRepository against real temporary Git
 * checkouts. Each hookRepository test gets two checkouts, a directory outside both and an
 * environment whose git counts its own starts, so a test can check both the root chosen and what
 * it cost. Tool inputs are built as JSON values and written out as text before the call. resolve()
 * keeps the whole result for tests that tell errors apart, while root() flattens a failure into
 * text so that one comparison covers both outcomes.
 */
#include "hooks/repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::hooks {
namespace {

using testing::gitrepo::Repo;

std::vector<std::string> writes(std::string_view line) { return shellWritePaths(base::Context::Background(), line); }

TEST(ShellWritePaths, Lines) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V want;
  } cases[] = {
      {"rm /abs/repo/old.txt", {"/abs/repo/old.txt"}},
      {"rm old.txt", {"old.txt"}},
      {"cd /abs/repo && rm old.txt", {}},
      {"rm -f /abs/repo/old.txt", {}},
      {"rm /abs/repo/*.txt", {}},
      {"rm ~/x", {}},
      {"rm {a,b}", {}},
      {"rm \\a", {}},
      {"rm '/q/*'", {"/q/*"}},
      {"rm \"$HOME/x\"", {}},
      {"cp /a/x /repo/y", {"/repo/y"}},
      {"mv /a/x /repo/y", {"/a/x", "/repo/y"}},
      {"ls /repo > /tmp/out.txt", {"/tmp/out.txt"}},
      {"cat a 2>&1 | tee /t/log", {"/t/log"}},
      {"echo hi >> /t/f && rm /t/g", {"/t/f", "/t/g"}},
      {"make > /t/out", {}},
      {"rm", {}},
      {"echo 'unbalanced", {}},
      {"X=1", {}},
  };
  // The line is added to the failure text because all cases share this one source location.
  for (const auto& c : cases) EXPECT_EQ(writes(c.line), c.want) << c.line;
}

// A PATH whose git logs every start before running the real one.
class CountedGit {
 public:
  CountedGit() {
    // exec names the real git by its full path; a lookup through PATH would find this script again
    // and loop.
    std::string script = "#!/bin/sh\necho \"$@\" >> " + dir_ / "starts" + "\nexec /usr/bin/git \"$@\"\n";
    testing::WriteFile(dir_ / "git", script, 0755);
    std::vector<std::string> entries;
    base::Environment process = base::Environment::Process();
    for (const auto& e : process.Entries()) {
      // The inherited PATH is left out so that the entry added below is the only one.
      if (!e.starts_with("PATH=")) entries.push_back(e);
    }
    // The script's directory comes first, so a plain "git" finds the counting script before the
    // real one.
    entries.push_back("PATH=" + dir_.path() + ":/usr/bin:/bin");
    env_ = base::Environment::FromEntries(entries);
  }
  const base::Environment& env() const { return env_; }
  // The log does not exist until the first start, which reads as 0. After that each start adds one
  // line, as long as no argument holds a newline. The count is never reset, so later checks in one
  // test must add up the earlier starts.
  int starts() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "starts", ec)) return 0;
    std::string log = testing::ReadFile(dir_ / "starts");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  testing::TempDir dir_;
  base::Environment env_;
};

std::string input(const base::JSON& v) { return base::Write(v); }

class HookRepository : public ::testing::Test {
 protected:
  // Only hookRepository is given the counting environment; the git commands the tests run through
  // a_ and b_ to set things up are not passed it.
  base::Result<std::string> resolve(const base::JSON& tool_input, const std::string& cwd, const std::string& fallback = "") {
    return hookRepository(base::Context::Background(), git_.env(), fallback, input(tool_input), cwd);
  }
  std::string root(const base::JSON& tool_input, const std::string& cwd, const std::string& fallback = "") {
    auto r = resolve(tool_input, cwd, fallback);
    return r ? *r : "error: " + r.error().message();
  }

  Repo a_, b_;
  testing::TempDir outside_;
  CountedGit git_;
};

TEST_F(HookRepository, PathsInTheToolInput) {
  a_.write("src/app.py", "x");
  b_.write("lib/b.py", "x");
  EXPECT_EQ(root({{"file_path", a_.path("new/dir/file.py")}}, outside_.path()), a_.root());
  EXPECT_EQ(root({{"file_path", "src/app.py"}}, a_.root()), a_.root());
  // The event's directory is inside a_, yet it does not break the tie: two roots among the named
  // paths are an error.
  auto spans = resolve({{"path", a_.path("src/app.py")}, {"file_path", b_.path("lib/b.py")}}, a_.root());
  ASSERT_FALSE(spans);
  EXPECT_TRUE(spans.error().Is(ErrSpansRepositories()));

  // One worktree reached directly and through a link is one root.
  std::filesystem::create_directory_symlink(a_.root(), outside_ / "link");
  EXPECT_EQ(root({{"path", a_.path("src")}, {"file_path", outside_ / "link/src/app.py"}}, outside_.path()), a_.root());

  // An explicit working directory outside Git wins over a cwd inside one.
  auto scratch = resolve({{"workdir", outside_.path()}}, a_.root());
  ASSERT_FALSE(scratch);
  EXPECT_TRUE(scratch.error().Is(ErrExplicitOutsideGit()));
  EXPECT_EQ(scratch.error().message(), "explicit working directory is outside Git");
}

TEST_F(HookRepository, TextsPatchesAndEscapes) {
  a_.write("src/app.py", "x");
  std::string patch = "*** Begin Patch\n*** Update File: src/app.py\n*** Add File: src/util.py\n*** End Patch\n";
  EXPECT_EQ(root({{"patch", patch}}, a_.root()), a_.root());
  // The same headers inside JSON-escaped text held in a string.
  EXPECT_EQ(root({{"input", input({{"patch", patch}})}}, a_.root()), a_.root());
  // A working directory inside text, double-quoted with escapes, or single-quoted.
  EXPECT_EQ(root({{"command", "{\"workdir\": \"" + a_.path("src") + "\"}"}}, outside_.path()), a_.root());
  std::string escaped = a_.path("s\\x72c");  // \x72 is "r"
  EXPECT_EQ(root({{"code", "'cwd': \"" + escaped + "\""}}, outside_.path()), a_.root());
  EXPECT_EQ(root({{"input", "cwd: '" + a_.root() + "'"}}, outside_.path()), a_.root());
  // An escape outside the set drops the value; the flag stays set.
  auto dropped = resolve({{"input", "\"workdir\": \"" + a_.root() + "\\/src\""}}, a_.root());
  // The event's own directory is a_, which would resolve, so a failure here shows that naming a
  // working directory rules out cwd even when its value was dropped.
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(ErrExplicitOutsideGit()));
  // Arrays are not entered; an input that is not JSON gathers nothing.
  EXPECT_EQ(root({{"input", base::JSON::array({"cwd: '/nowhere'"})}}, a_.root()), a_.root());
  // Called directly because root() serialises a JSON value and so cannot pass malformed text.
  EXPECT_EQ(*hookRepository(base::Context::Background(), git_.env(), "", "{not json", a_.root()), a_.root());
}

TEST_F(HookRepository, ShellWriteTargets) {
  a_.write("old.txt", "x");
  b_.write("y", "x");
  EXPECT_EQ(root({{"command", "rm " + a_.path("old.txt")}}, b_.root()), a_.root());
  // None of these lines yields a usable target, though all mean a file in a_: a relative path is
  // dropped, cd and the -f option void the line, and a glob is not a plain path. The event's
  // directory, b_, decides instead.
  for (const std::string& line : std::vector<std::string>{"rm old.txt", "cd " + a_.root() + " && rm old.txt", "rm -f " + a_.path("old.txt"),
                           "rm " + a_.root() + "/*.txt"}) {
    EXPECT_EQ(root({{"command", line}}, b_.root()), b_.root()) << line;
  }
  // The source in a_ is only read, so it adds no root; the mv below changes both places and
  // therefore spans them.
  EXPECT_EQ(root({{"cmd", "cp " + a_.path("old.txt") + " " + b_.path("y")}}, outside_.path()), b_.root());
  auto mv = resolve({{"cmd", "mv " + a_.path("old.txt") + " " + b_.path("y")}}, outside_.path());
  ASSERT_FALSE(mv);
  EXPECT_TRUE(mv.error().Is(ErrSpansRepositories()));
  // Listing a_ from within a_ does not help: the redirection target is the one path named, and it
  // lies outside Git.
  auto out = resolve({{"command", "ls " + a_.root() + " > " + outside_ / "out.txt"}}, a_.root());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrExplicitOutsideGit()));
}

TEST_F(HookRepository, WorkingDirectoryAndFallback) {
  EXPECT_EQ(root(base::JSON::object(), outside_.path(), a_.root()), a_.root());
  // A relative shell target was dropped: nothing is left, the fallback applies.
  EXPECT_EQ(root({{"command", "rm old.txt"}}, outside_.path(), a_.root()), a_.root());
  // A candidate that did not resolve keeps the fallback out.
  auto unresolved = resolve({{"file_path", outside_ / "f.txt"}}, outside_.path(), a_.root());
  // A file path outside Git is not a named working directory, so the error is the general one, but
  // it still counts as a candidate and blocks the fallback.
  ASSERT_FALSE(unresolved);
  EXPECT_FALSE(unresolved.error().Is(ErrExplicitOutsideGit()));
  auto no_fallback = resolve(base::JSON::object(), outside_.path());
  ASSERT_FALSE(no_fallback);
  EXPECT_NE(no_fallback.error().message().find("resolve Git worktree"), std::string::npos) << no_fallback.error().message();
}

TEST_F(HookRepository, WithoutAWorkingDirectoryRelativePathsStayRelative) {
  a_.write("src/app.py", "x");
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. Given a null buffer, getcwd allocates the string, which is why it is freed below.
  char* here = ::getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(::chdir(a_.root().c_str()), 0);
  EXPECT_EQ(root({{"workdir", "src"}}, ""), a_.root());
  EXPECT_EQ(root({{"file_path", "src/app.py"}}, ""), a_.root());
  ASSERT_EQ(::chdir(outside_.path().c_str()), 0);
  auto outside = resolve({{"workdir", "."}}, "");
  EXPECT_TRUE(!outside && outside.error().Is(ErrExplicitOutsideGit()));
  ASSERT_EQ(::chdir(here), 0);
  std::free(here);
}

TEST_F(HookRepository, NestedSubmoduleAndLinkedWorktrees) {
  // A submodule's files are the submodule's.
  b_.write("lib.txt", "x");
  // The submodule is cloned from b_ and the linked worktree checks out a_'s HEAD, so both need a
  // commit first.
  b_.commitAll();
  a_.commitAll();
  a_.git({"submodule", "add", "-q", b_.root(), "mod"});
  EXPECT_EQ(root({{"file_path", a_.path("mod/lib.txt")}}, a_.root()), a_.path("mod"));

  // A linked worktree is a root of its own.
  std::string wt = outside_ / "wt";
  a_.git({"worktree", "add", "-q", wt});
  EXPECT_EQ(root({{"file_path", wt + "/new.txt"}}, a_.root()), wt);

  // A repository inside another belongs to itself.
  std::filesystem::create_directories(a_.path("inner"));
  testing::gitrepo::gitIn(a_.path("inner"), {"init", "-q"});
  EXPECT_EQ(root({{"file_path", a_.path("inner/f.txt")}}, outside_.path()), a_.path("inner"));
}

TEST_F(HookRepository, CheckoutOwnedByAnotherUser) {
  // Only root may give files to another user, so the test cannot be set up otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a checkout to another user";
  Repo theirs;
  theirs.write("f.txt", "x");
  ASSERT_EQ(::chown(theirs.root().c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((theirs.root() + "/.git").c_str(), 4242, 4242), 0);
  // git refuses it, so the candidate adds no root and cwd decides.
  EXPECT_EQ(root({{"file_path", theirs.path("f.txt")}}, a_.root()), a_.root());
  EXPECT_FALSE(resolve(base::JSON::object(), theirs.root()));
}

TEST_F(HookRepository, OneGitPerDirectoryAndNoneAfterASecondRoot) {
  std::string patch;
  // Odd numbers go to src and even ones to docs, so 40 headers name just two distinct directories.
  for (int i = 0; i < 40; ++i) patch += "*** Update File: " + std::string(i % 2 ? "src" : "docs") + "/f" + std::to_string(i) + "\n";
  a_.write("src/.keep", "");
  a_.write("docs/.keep", "");
  // The plain layout is read without git.
  EXPECT_EQ(root({{"patch", patch}}, a_.root()), a_.root());
  EXPECT_EQ(git_.starts(), 0);
  // A worktree named in the configuration (here each checkout itself) is
  // left to git, which then runs once per directory.
  a_.git({"config", "core.worktree", a_.root()});
  b_.git({"config", "core.worktree", b_.root()});
  EXPECT_EQ(root({{"patch", patch}}, a_.root()), a_.root());
  // One start for src and one for docs, however many files each holds.
  EXPECT_EQ(git_.starts(), 2);

  std::string spread = "*** Update File: " + a_.path("x") + "\n*** Update File: " + b_.path("y") + "\n";
  for (int i = 0; i < 20; ++i) spread += "*** Add File: " + outside_ / ("d" + std::to_string(i)) + "/f\n";
  // The directories exist so that each would be a separate place to ask git about.
  for (int i = 0; i < 20; ++i) std::filesystem::create_directories(outside_ / ("d" + std::to_string(i)));
  auto spans = resolve({{"patch", spread}}, a_.root());
  ASSERT_FALSE(spans);
  EXPECT_TRUE(spans.error().Is(ErrSpansRepositories()));
  // The two earlier starts plus one each for a_ and b_. The twenty directories after them must add
  // none, since the second root already settles the error.
  EXPECT_EQ(git_.starts(), 4);
}

}  // namespace
}  // namespace velmor::hooks
