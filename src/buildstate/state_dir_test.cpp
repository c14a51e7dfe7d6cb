/*
 * Exercises the build-state directory functions against real temporary directories. The cases move
 * from resolving a root, which makes nothing, to creating and checking it, then to finding a
 * journal below it and opening the per-project directory. ProjectKey ties the later cases
 * together, because the journal lookup and both openers find a project at projects/ plus its key.
 * Refusals are compared by exact message, so rewording an error breaks them. The root-ownership
 * case hands a directory to another user and so needs the right to chown.
 */
#include "buildstate/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::buildstate {
namespace state_dir_test {

namespace fs = std::filesystem;

// The default sits in the cache directory; a link in the existing part is
// resolved, the missing elements are kept as written, and nothing is made.
TEST(ResolveBuildStateDir, ResolvesTheExistingAncestorAndCreatesNothing) {
  velmor::testing::TempDir dir;
  // TempDir's own path may run through a link, so the expectations are built on its canonical
  // form.
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(real + "/real");
  fs::create_directory_symlink(real + "/real", real + "/link");

  // XDG_CACHE_HOME leads through the link to a cache directory that does not exist: the link part
  // must become real, while cache/velmor/build-state is appended unresolved.
  auto env = base::Environment::FromEntries({"HOME=" + real, "XDG_CACHE_HOME=" + real + "/link/cache"});
  auto def = ResolveBuildStateDir("", env);
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(*def, real + "/real/cache/velmor/build-state");
  EXPECT_FALSE(fs::exists(real + "/real/cache"));

  // The ".." cancels "a" although "a" does not exist, so link/a/../b becomes link/b and then
  // real/b.
  auto set = ResolveBuildStateDir(real + "/link/a/../b", env);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, real + "/real/b");
}

TEST(ResolveBuildStateDir, KeepsThreeMissingElementsBelowTheCanonicalAncestor) {
  velmor::testing::TempDir dir;
  fs::create_directory_symlink(dir.path(), dir / "alias");
  auto env = base::Environment::FromEntries({"HOME=" + dir.path()});
  // Only alias exists, so it is the deepest ancestor and a, b and c are put back in order. The
  // comparison uses dir as it stands and holds only when that path is already free of links.
  auto got = ResolveBuildStateDir(dir / "alias/a/b/c", env);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir / "a/b/c");
}

// Uses lstat, so a link reports itself and not its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The root is made private with its parents, a wider existing root is
// narrowed again, and a link or a root of another user is refused.
TEST(EnsureBuildStateRoot, CreatesOrNarrowsAPrivateRootAndRefusesLinksAndStrangers) {
  velmor::testing::TempDir dir;
  auto env = base::Environment::FromEntries({"HOME=" + dir.path()});

  auto made = EnsureBuildStateRoot(dir / "x/state", env);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir / "x/state");
  EXPECT_EQ(modeOf(dir / "x/state"), 0700);

  ::chmod((dir / "x/state").c_str(), 0755);
  ASSERT_TRUE(EnsureBuildStateRoot(dir / "x/state", env));
  EXPECT_EQ(modeOf(dir / "x/state"), 0700);

  // The link leads to a root that was accepted just above, so the refusal is about the link and
  // not about its target.
  fs::create_directory_symlink(dir / "x/state", dir / "link");
  auto linked = EnsureBuildStateRoot(dir / "link", env);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "build state root must be a non-symlink directory");

  velmor::testing::WriteFile(dir / "file", "");
  auto file = EnsureBuildStateRoot(dir / "file", env);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Errno(), ENOTDIR) << file.error().message();

  // Needs the right to give files away, in practice root; without it the chown assertion ends the
  // test here.
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = EnsureBuildStateRoot(dir / "theirs", env);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), "build state root is not owned by the current user");
}

// No test creates this path. It serves as the text that is hashed into a directory name.
constexpr const char* kProject = "/home/dev/project";

// Every refusal of the journal lookup, and the answers that mean "no
// journal", on a root laid out the way the build leaves it.
TEST(FindExistingJournalBase, AnswersNoneOrRefusesStateOthersCouldRead) {
  struct Case {
    const char* name;
    mode_t root_mode;
    mode_t project_mode;  // 0: no per-project directory
    mode_t journal_mode;  // 0: no journal
    bool journal_is_dir;
    const char* error;  // empty: success
    bool found;
  };
  // Each refused row loosens one thing in the layout of the "journal" row. Group access alone is
  // enough: 0750 on the project directory fails just as 0755 does on the root.
  const Case cases[] = {
      {"no project dir", 0700, 0, 0, false, "", false},
      {"no journal", 0700, 0700, 0, false, "", false},
      {"journal", 0700, 0700, 0600, false, "", true},
      {"open root", 0755, 0700, 0600, false, "existing build state root is not a private directory", false},
      {"open project dir", 0700, 0750, 0600, false, "existing project build state is not private", false},
      {"open journal", 0700, 0700, 0644, false, "existing build journal is not private", false},
      {"journal directory", 0700, 0700, 0700, true, "existing build journal is not private", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir dir;
    const std::string root = dir / "root";
    // The mode is set by a separate chmod, because the mode given at creation is cut down by the
    // umask.
    fs::create_directory(root);
    ::chmod(root.c_str(), c.root_mode);
    const std::string project_dir = root + "/projects/" + ProjectKey(kProject);
    if (c.project_mode != 0) {
      fs::create_directories(project_dir);
      ::chmod(project_dir.c_str(), c.project_mode);
    }
    if (c.journal_mode != 0) {
      if (c.journal_is_dir) {
        // Only the kind of entry matters in this row; journal_mode merely says that an entry
        // exists and is not applied to it.
        fs::create_directory(project_dir + "/publication.json");
      } else {
        velmor::testing::WriteFile(project_dir + "/publication.json", "{}", static_cast<int>(c.journal_mode));
      }
    }
    auto got = FindExistingJournalBase(root, kProject);
    if (*c.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // The found column has no meaning for a refused row and is not compared.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.found);
    EXPECT_EQ(got->base, root);
  }

  // A root that does not exist answers "no journal" with success, and the lookup must not create
  // it.
  velmor::testing::TempDir dir;
  auto missing = FindExistingJournalBase(dir / "none", kProject);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->found);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(OpenProjectBuildState, CreatesTheKeyedDirectoryAndRefusesALinkInItsPlace) {
  velmor::testing::TempDir dir;
  auto state = OpenProjectBuildState(dir.path(), kProject);
  ASSERT_TRUE(state) << state.error().message();
  const std::string key_dir = dir / ("projects/" + ProjectKey(kProject));
  EXPECT_EQ(modeOf(dir / "projects"), 0700);
  EXPECT_EQ(modeOf(key_dir), 0700);
  // The handle is the directory: what is made through it lands there.
  ASSERT_TRUE(state->Mkdir("probe"));
  EXPECT_TRUE(fs::is_directory(key_dir + "/probe"));

  auto existing = OpenExistingProjectBuildState(dir.path(), kProject);
  ASSERT_TRUE(existing) << existing.error().message();
  // A different path gives a different key, so the state made above for kProject must not be found
  // for it.
  auto other = OpenExistingProjectBuildState(dir.path(), "/elsewhere");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::IsNotExist(other.error())) << other.error().message();

  fs::create_directory(dir / "decoy");
  // The link sits exactly where the key of "/linked" points. Both openers refuse it, each with its
  // own message.
  fs::create_directory_symlink(dir / "decoy", dir / ("projects/" + ProjectKey("/linked")));
  auto linked = OpenProjectBuildState(dir.path(), "/linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "project build state is not a private directory");
  auto linked_existing = OpenExistingProjectBuildState(dir.path(), "/linked");
  ASSERT_FALSE(linked_existing);
  EXPECT_EQ(linked_existing.error().message(), "existing project build state is not private");
}

// The digest names directories that outlive a build. If the hashed bytes changed, existing state
// would no longer be found under the new name.
TEST(ProjectKey, IsTheHexDigestOfThePathBytes) {
  // printf %s /home/dev/project | sha256sum
  EXPECT_EQ(ProjectKey(kProject), "1afbf223bb0b58ba08766ec87173ebd68e0507d66983531a95b52ff9b529c7db");
}

// A plain prefix test would put /pq inside /p. Cleaning comes before comparing: /p/../q becomes /q
// and is outside, while /p/a/../b becomes /p/b and is inside.
TEST(PathWithin, ComparesWholeElements) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  const Case cases[] = {
      {"/p", "/p", true},           {"/p", "/p/state", true},     {"/p/", "/p/a/../b", true},
      {"/p", "/pq", false},         {"/p", "/", false},           {"/p", "/p/../q", false},
      {"/", "/anything", true},     {"/p", "relative", false},    {".", "a/b", true},
      {".", "../a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithin(c.base, c.target), c.within) << c.base << " " << c.target;
  }
}

}  // namespace state_dir_test
}  // namespace velmor::buildstate
