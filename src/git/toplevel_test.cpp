/*
 * Compares the file-based discovery with what git itself answers, over a table of repository
 * layouts built on disk. For each layout the test asks git first, then discoverTopLevel,
 * discoverRepository, Root and RepositoryIdentity, and expects agreement wherever an answer is
 * given. The table also fixes which layouts are read without git, so a change that reads more or
 * fewer of them fails. Two further tests cover the claim that no repository exists and the refusal
 * of paths owned by another user.
 */
#include "git/toplevel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "git/root.h"
#include "paths/paths.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::git {
namespace toplevel_test {

namespace fs = std::filesystem;
using testing::gitrepo::gitIn;
using testing::gitrepo::Repo;
using testing::gitrepo::trimmed;

// Git's own answer in dir, links resolved as Root resolves them; "" when
// git fails there.
std::string gitTopLevel(const std::string& dir) {
  std::string out = trimmed(gitIn(dir, {"rev-parse", "--show-toplevel"}, true));
  if (out.empty()) return "";
  // The marker equals no real path, so an answer that cannot be resolved shows up as a mismatch
  // and is not taken for "", which means that git failed.
  return paths::ResolveLinks(out).value_or("<unresolvable " + out + ">");
}

// The layouts are built one by one in table order and share main and tmp. Later rows rely on
// earlier ones: "bare repository" asks about the bare.git that the row on its linked worktree
// cloned. Moving or removing a row can therefore break another.
TEST(DiscoverTopLevel, AgreesWithGitOnEveryLayout) {
  testing::TempDir tmp;
  Repo main;
  main.write("a/b/f.txt", "x");
  main.commitAll();
  const std::string t = tmp.path();
  auto git = [&](const std::string& dir, std::vector<std::string> args) { gitIn(dir, args); };
  auto mkdirs = [](const std::string& d) { fs::create_directories(d); };

  struct Layout {
    const char* name;
    // Called inside the loop, just before its checks, so a layout exists only from its own turn
    // on.
    std::function<std::string()> make;  // the directory asked about
    bool inProcess;                      // read here, not left to git
  } layouts[] = {
      {"plain repository", [&] { return main.root(); }, true},
      {"subdirectory", [&] { return main.path("a/b"); }, true},
      {"repository without a commit", [&] { git(t, {"init", "-q", t + "/empty"}); return t + "/empty"; }, true},
      {"sha256 repository",
       [&] {
         // Such a repository has format version 1 and the objectformat extension, the only
         // extension plainConfig accepts.
         git(t, {"init", "-q", "--object-format=sha256", t + "/s256"});
         return t + "/s256";
       },
       true},
      {"linked worktree",
       [&] {
         // Here .git is a file naming a directory under main's .git/worktrees. Asking about d
         // makes the walk climb one level before it meets that file.
         main.git({"worktree", "add", "-q", "--detach", t + "/wt"});
         mkdirs(t + "/wt/d");
         return t + "/wt/d";
       },
       true},
      {"linked worktree of a bare repository",
       [&] {
         // The shared configuration says core.bare is true, which plainConfig overlooks for a
         // linked worktree: the setting describes the main repository.
         git(t, {"clone", "-q", "--bare", main.root(), t + "/bare.git"});
         git(t + "/bare.git", {"worktree", "add", "-q", "--detach", t + "/bwt"});
         return t + "/bwt";
       },
       true},
      {"linked worktree whose main repository names a worktree elsewhere",
       [&] {
         git(t, {"clone", "-q", main.root(), t + "/cwmain"});
         git(t + "/cwmain", {"worktree", "add", "-q", "--detach", t + "/cwlinked"});
         // The setting lands in the configuration both worktrees share, yet it moves only the main
         // one. The linked worktree must still be reported at its own path.
         git(t + "/cwmain", {"config", "core.worktree", main.root()});
         return t + "/cwlinked";
       },
       true},
      {"separate Git directory",
       [&] {
         // The .git file leads to a directory without a commondir file, so this counts as a
         // repository of its own and its core.bare and core.worktree do matter.
         git(t, {"init", "-q", "--separate-git-dir", t + "/sep.git", t + "/sepwt"});
         return t + "/sepwt";
       },
       true},
      {"path with spaces",
       [&] {
         git(t, {"init", "-q", t + "/with space/r e"});
         mkdirs(t + "/with space/r e/s d");
         return t + "/with space/r e/s d";
       },
       true},
      {"nested repository",
       [&] {
         // The walk stops at the nearest .git, so the answer is inner and not the repository
         // around it.
         git(main.root(), {"init", "-q", main.path("inner")});
         mkdirs(main.path("inner/x"));
         return main.path("inner/x");
       },
       true},
      // Everything below is left to git.
      {"submodule",
       [&] {
         // A submodule's .git file names a directory under the outer .git/modules whose
         // configuration sets core.worktree. That setting makes plainConfig refuse it.
         Repo outer;
         outer.git({"submodule", "add", "-q", main.root(), "sub"});
         std::string dir = t + "/outer";
         // outer ends with this lambda, so the tree is moved under t to be independent of it. Git
         // links a submodule and its Git directory by relative paths, which stay valid after the
         // move.
         fs::rename(outer.root(), dir);
         return dir + "/sub";
       },
       false},
      {"core.worktree elsewhere",
       [&] {
         git(t, {"init", "-q", t + "/cw"});
         mkdirs(t + "/cw-tree");
         // The worktree is no longer where .git was found, so the directory the walk stopped at
         // would be the wrong answer.
         git(t + "/cw", {"config", "core.worktree", t + "/cw-tree"});
         return t + "/cw";
       },
       false},
      {"plain repository configured bare",
       [&] {
         git(t, {"init", "-q", t + "/cb"});
         git(t + "/cb", {"config", "core.bare", "true"});
         return t + "/cb";
       },
       false},
      {"bare repository", [&] { return t + "/bare.git"; }, false},
      {"inside the Git directory", [&] { return main.path(".git/refs"); }, false},
      {"not a repository", [&] { mkdirs(t + "/plain/dir"); return t + "/plain/dir"; }, false},
      {"gitfile naming no repository",
       [&] {
         mkdirs(t + "/gf");
         // The target does not exist, so realpath fails and the walk ends unsure at this level.
         testing::WriteFile(t + "/gf/.git", "gitdir: " + t + "/nowhere\n");
         return t + "/gf";
       },
       false},
      {"empty .git directory below a worktree",
       [&] {
         // Git passes over an empty .git and goes on up to main. The file reading does not imitate
         // that: it stops at the first .git it cannot use and leaves the answer to git.
         mkdirs(main.path("a/hollow/.git"));
         return main.path("a/hollow");
       },
       false},
      {"HEAD file between the directory and the worktree",
       [&] {
         // A HEAD alone does not make h a Git directory, and git goes on to main, but the walk
         // gives up at the sight of one.
         main.write("h/HEAD", "ref: refs/heads/main\n");
         mkdirs(main.path("h/deep"));
         return main.path("h/deep");
       },
       false},
      {"configuration with an include",
       [&] {
         git(t, {"init", "-q", t + "/inc"});
         // The included file is missing on purpose: the include entry alone is enough for
         // readConfig to refuse.
         git(t + "/inc", {"config", "include.path", t + "/missing.inc"});
         return t + "/inc";
       },
       false},
      {"configuration continued over a line",
       [&] {
         git(t, {"init", "-q", t + "/cont"});
         // To git the backslash continues the alias value, so the text that looks like
         // core.worktree belongs to alias.x. Taking the file line by line would find a setting
         // that is not there. The temporary stream closes at the end of the statement, before git
         // reads the file.
         std::ofstream(t + "/cont/.git/config", std::ios::app) << "[alias]\n\tx = a \\\n[core] worktree = " << t << "\n";
         return t + "/cont";
       },
       false},
      {"worktree configuration extension",
       [&] {
         git(t, {"init", "-q", t + "/wtc"});
         // Version 1 by itself is accepted; it is the extension set next that plainConfig refuses.
         git(t + "/wtc", {"config", "core.repositoryformatversion", "1"});
         git(t + "/wtc", {"config", "extensions.worktreeConfig", "true"});
         return t + "/wtc";
       },
       false},
  };
  // The only variable is a PATH to a directory this test never creates, so no git can be found
  // through it and an identity must come from the files.
  const base::Environment noGit = base::Environment::FromEntries({"PATH=" + t + "/no-git-here"});
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string dir = layout.make();
    // Discovery expects a path with its links resolved, while git below is given dir as the layout
    // named it.
    std::string resolved = paths::ResolveLinks(dir).value_or(dir);
    std::string want = gitTopLevel(dir);
    auto found = discoverTopLevel(resolved);
    EXPECT_EQ(found.has_value(), layout.inProcess) << found.value_or("<git>") << " git: " << want;
    // Sure there is no repository only where git finds none.
    if (outsideAnyRepository(resolved)) { EXPECT_EQ(want, ""); }
    if (found) { EXPECT_EQ(*found, want); }
    // The index and object format Git names for the same directory.
    if (auto repo = discoverRepository(resolved)) {
      fs::path index = trimmed(gitIn(dir, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
      EXPECT_EQ(index.filename(), "index");
      // The parent directory is resolved, not the index, because a repository without a commit has
      // no index file yet.
      EXPECT_EQ(paths::ResolveLinks(repo->gitDir).value_or(repo->gitDir),
                paths::ResolveLinks(index.parent_path().string()).value_or(""));
      std::string format = trimmed(gitIn(dir, {"rev-parse", "--show-object-format"}));
      EXPECT_EQ(repo->objectHexLen, format == "sha256" ? 64u : 40u);
    }
    auto root = Root(base::Context::Background(), base::Environment::Process(), dir);
    // Root has to match git for both kinds of layout, and where git fails both sides are "".
    EXPECT_EQ(root.value_or(""), want) << (root ? "" : root.error().message());
    // The repository's identity, its common directory: the same answer as
    // Git's, and for the layouts read here the same with no git to start.
    std::string common = trimmed(gitIn(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, true));
    // The inside of a .git and a bare repository have a common directory although they have no top
    // level, so identity is compared even where want is empty.
    if (!common.empty()) common = paths::ResolveLinks(common).value_or("<unresolvable " + common + ">");
    auto id = RepositoryIdentity(base::Context::Background(), base::Environment::Process(), dir);
    EXPECT_EQ(id.value_or(""), common) << (id ? "" : id.error().message());
    auto read = RepositoryIdentity(base::Context::Background(), noGit, dir);
    // The layouts left to git must fail here, which shows that they were not answered from files
    // after all.
    EXPECT_EQ(read.has_value(), layout.inProcess);
    if (read) { EXPECT_EQ(*read, common); }
  }

  // A link on the way: Root resolves it before reading, and the answer is
  // the worktree's own path.
  fs::create_directory_symlink(main.root(), t + "/link");
  EXPECT_EQ(gitTopLevel(t + "/link/a"), main.root());
  EXPECT_EQ(Root(base::Context::Background(), base::Environment::Process(), t + "/link/a").value_or(""), main.root());
}

TEST(DiscoverTopLevel, IsSureOfNoRepositoryOnlyWithNoneOnTheWayUp) {
  testing::TempDir tmp;
  const std::string t = paths::ResolveLinks(tmp.path()).value_or(tmp.path());
  struct stat top {}, here {};
  ASSERT_EQ(::stat("/", &top), 0);
  ASSERT_EQ(::stat(t.c_str(), &here), 0);
  // The walk gives up when it crosses to another file system, so with a separate one for the
  // temporary directory it could not be sure of anything.
  if (top.st_dev != here.st_dev) GTEST_SKIP() << "the temporary directory is on a file system of its own";
  fs::create_directories(t + "/a/b");
  if (!gitTopLevel(t + "/a/b").empty()) GTEST_SKIP() << "the temporary directory is inside a repository";
  EXPECT_TRUE(outsideAnyRepository(t + "/a/b"));

  // Anything named .git or HEAD on the way up leaves the answer to git.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"an empty .git directory", [&] { fs::create_directories(t + "/a/.git"); }},
      {"a .git file", [&] { testing::WriteFile(t + "/a/.git", "gitdir: nowhere\n"); }},
      {"a HEAD file", [&] { testing::WriteFile(t + "/a/HEAD", "ref: refs/heads/main\n"); }},
      {"a .git link", [&] { fs::create_symlink(t + "/nowhere", t + "/a/.git"); }},
  };
  // Each case puts one entry in a, the parent of the directory asked about. The link case points
  // nowhere and still counts, because the walk uses lstat and sees the link itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_FALSE(outsideAnyRepository(t + "/a/b"));
    // Both names are removed whichever was made, since remove_all accepts a missing path and
    // deletes a link without following it. The ASSERT then confirms a clean start for the next
    // case.
    fs::remove_all(t + "/a/.git");
    fs::remove_all(t + "/a/HEAD");
    ASSERT_TRUE(outsideAnyRepository(t + "/a/b"));
  }
  // A start that is missing or not absolute leaves the walk unsure, and unsure must never read as
  // "no repository".
  EXPECT_FALSE(outsideAnyRepository(t + "/missing"));
  EXPECT_FALSE(outsideAnyRepository("relative"));
}

TEST(DiscoverTopLevel, LeavesOtherOwnersToGit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a checkout to another user";
  Repo theirs;
  // One path at a time changes hands and is given back before the next turn, so each is shown to
  // be enough for a refusal on its own.
  for (const std::string& p : {theirs.root(), theirs.root() + "/.git"}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(discoverTopLevel(theirs.root()));
    // git refuses it as dubious, unless safe.directory says otherwise.
    EXPECT_EQ(gitTopLevel(theirs.root()), "");
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    // With the owner restored the same checkout is found again, so the refusal came from ownership
    // and nothing else.
    EXPECT_EQ(discoverTopLevel(theirs.root()).value_or(""), theirs.root());
  }
}

}  // namespace toplevel_test
}  // namespace velmor::git
