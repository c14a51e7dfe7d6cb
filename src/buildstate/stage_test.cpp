/*
 * Stages real project trees built in temporary directories and compares the entries, modes and
 * error messages with exact expectations. Project builds the source and runs StageProject on it;
 * listTree then shows what was copied, and stagingCopies shows whether a failed run left a
 * directory behind in the parent. Table tests make a new Project for each case, so the copies of
 * one case never count in another. For events in the middle of a copy, MidCopy hooks the copier's
 * reads and keeps its state in statics, so only one may be alive at a time.
 */
#include "buildstate/stage.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "buildstate/copy_walk.h"
#include "support/tempdir.h"

namespace velmor::buildstate {
namespace stage_test {

namespace fs = std::filesystem;
using velmor::testing::WriteFile;

// Every entry below dir: directories end in "/", links show "-> target".
std::set<std::string> listTree(const std::string& dir) {
  // The iterator does not descend into linked directories by default, so a link such as
  // node_modules/w gives one entry and its target's contents are not listed a second time.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Purely textual on purpose: fs::relative would resolve links first and report node_modules/w
    // as packages/w.
    std::string rel = it->path().lexically_relative(dir).string();
    // Links must be tested first, because is_directory follows them and would list a link to a
    // directory as a plain directory.
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

// Looks at direct entries of parent only, and returns full paths so that they compare equal to the
// path StageProject returns. An empty result after a failed run means that its staging directory
// was removed.
std::vector<std::string> stagingCopies(const std::string& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename().string().starts_with(kStagingPrefix)) out.push_back(e.path().string());
  }
  return out;
}

// A project below a parent directory of its own, so that staging copies
// are the only other entries there.
struct Project {
  // The order of these members matters: each is initialised from the one before it. StageProject
  // puts its copy beside dir, which is why dir is one level below the temporary directory and not
  // the temporary directory itself.
  velmor::testing::TempDir tmp;
  std::string parent = tmp / "parent";
  std::string dir = parent + "/project";
  Project() { fs::create_directories(dir); }

  void file(const std::string& rel, const std::string& content = "x", int mode = 0644) const {
    WriteFile(dir + "/" + rel, content, mode);
  }
  // The target is stored as written and need not exist, which lets tests make dangling, absolute
  // and escaping links. The missing directories above the link are created first, since
  // create_symlink does not do that.
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    fs::create_symlink(target, dir + "/" + rel);
  }
  // Opens the project anew on each call, so a test can stage, change the tree and stage again. A
  // failure to open comes back through the same result as a failed copy.
  base::Result<std::string> Stage(const StageOptions& options,
                                  const base::Context& ctx = base::Context::Background()) const {
    auto root = base::ConfinedRoot::Open(dir);
    if (!root) return base::Fail(root.error());
    return StageProject(ctx, *root, dir, options);
  }
};

// What a build sees in local mode: our state and the output left out at
// the top only, dependency links kept as written, a read-only directory
// given its mode once its contents and links are in.
TEST(StageProject, LocalCopyLeavesOutTopLevelStateAndKeepsDependencyLinks) {
  Project p;
  // Here .git is a plain file, as in a linked worktree, and .ziruvovod-train below is a file too:
  // exclusion goes by the top-level name, whatever the entry's type.
  p.file(".git", "gitdir: /elsewhere/.git/worktrees/p");
  p.file("dist/index.js");
  p.file(".publication-locks/x.lock");
  p.file(".ziruvovod-train");
  p.file(".worktrees/a/file");
  p.file("package.json", "{}");
  // The same names one level down belong to the project and must be copied; this file and
  // lib/.git/config would be lost if the exclusion applied at every depth.
  p.file("src/dist/x.js");
  p.file("lib/.git/config");
  p.file("bin/run", "#!/bin/sh\n", 0755);
  p.file("node_modules/tsc-pkg/bin/tsc", "tsc", 0755);
  p.link("node_modules/.bin/tsc", "../tsc-pkg/bin/tsc");
  p.file("packages/w/index.js");
  // A link from node_modules to a directory elsewhere in the project. It stays inside the copy, so
  // it is accepted and must remain a link rather than become a second copy of packages/w.
  p.link("node_modules/w", "../packages/w");
  ::chmod((p.dir + "/node_modules/.bin").c_str(), 0555);

  auto staged = p.Stage(StageOptions::Local());
  ASSERT_TRUE(staged) << staged.error().message();
  // Exactly one staging directory exists, and it is the one whose path was returned.
  EXPECT_EQ(stagingCopies(p.parent), std::vector<std::string>{*staged});
  EXPECT_TRUE(fs::path(*staged).filename().string().starts_with(".ziruvovod-build-"));

  const std::set<std::string> want = {
      "package.json", "src/", "src/dist/", "src/dist/x.js", "lib/", "lib/.git/", "lib/.git/config", "bin/",
      "bin/run", "node_modules/", "node_modules/tsc-pkg/", "node_modules/tsc-pkg/bin/",
      "node_modules/tsc-pkg/bin/tsc", "node_modules/.bin/", "node_modules/.bin/tsc -> ../tsc-pkg/bin/tsc",
      "packages/", "packages/w/", "packages/w/index.js", "node_modules/w -> ../packages/w",
  };
  EXPECT_EQ(listTree(*staged), want);

  struct stat st {};
  ASSERT_EQ(::lstat(staged->c_str(), &st), 0);
  // The staging directory keeps the 0700 that mkdtemp gives it; the project's own mode is not
  // carried over to it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((*staged + "/node_modules/.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  ASSERT_EQ(::lstat((*staged + "/bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Reads through the link, which shows that its relative target resolves within the copy and not
  // just that its text was kept.
  EXPECT_EQ(velmor::testing::ReadFile(*staged + "/node_modules/.bin/tsc"), "tsc");

  // Removal has to cope with the copied 0555 .bin directory, from which an ordinary user cannot
  // delete the link until its mode is changed.
  ASSERT_TRUE(RemoveTree(*staged));
  EXPECT_TRUE(stagingCopies(p.parent).empty());
}

TEST(StageProject, ContainerCopyLeavesOutNodeModulesAndRefusesEveryLink) {
  Project p;
  p.file("package.json", "{}");
  p.file("node_modules/dep/index.js");
  // This link causes no refusal although container mode accepts none, because the whole top-level
  // node_modules is left out before its contents matter.
  p.link("node_modules/.bin/tsc", "../dep/index.js");
  p.file("lib/node_modules/kept.js");

  auto staged = p.Stage(StageOptions::Container());
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(listTree(*staged),
            (std::set<std::string>{"package.json", "lib/", "lib/node_modules/", "lib/node_modules/kept.js"}));
  // Removed before the second run, so that the final check for leftovers speaks of the refused
  // copy alone.
  ASSERT_TRUE(RemoveTree(*staged));

  // Only the top-level node_modules is excluded, so this nested one is walked and its link is
  // refused, even though the target is a harmless neighbour.
  p.link("lib/node_modules/l", "kept.js");
  auto refused = p.Stage(StageOptions::Container());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "stage build source: build source contains unsupported symlink \"lib/node_modules/l\"");
  EXPECT_TRUE(stagingCopies(p.parent).empty());
}

// Each refused source fails with its message and leaves no staging copy.
TEST(StageProject, RefusesUnsafeLinksAndSpecialFilesAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(const Project&)> make;
    const char* error;
  };
  // The full message tells which step refused. Text with "build source" after the prefix comes
  // from the walk in CopyTree; "dependency symlink" directly after the prefix comes from
  // createLinks, once the walk has accepted the link. For targets that climb, node_modules/a to
  // ".." names the project root itself and "../../other" its parent, and both count as escapes.
  const Case cases[] = {
      {"absolute target", [](const Project& p) { p.link("node_modules/x", "/etc"); },
       "stage build source: build source dependency symlink \"node_modules/x\" has an unsafe target"},
      {"colon in target", [](const Project& p) { p.link("node_modules/x", "c:x"); },
       "stage build source: build source dependency symlink \"node_modules/x\" has an unsafe target"},
      {"backslash in target", [](const Project& p) { p.link("node_modules/x", "..\\x"); },
       "stage build source: build source dependency symlink \"node_modules/x\" has an unsafe target"},
      {"climbs out", [](const Project& p) { p.link("node_modules/a", "../../other"); },
       "stage build source: build source dependency symlink \"node_modules/a\" escapes the project"},
      {"project itself", [](const Project& p) { p.link("node_modules/a", ".."); },
       "stage build source: build source dependency symlink \"node_modules/a\" escapes the project"},
      {"node_modules is a link", [](const Project& p) { p.file("deps/x"); p.link("node_modules", "deps"); },
       "stage build source: build source contains unsupported symlink \"node_modules\""},
      {"link outside node_modules", [](const Project& p) { p.file("src/a"); p.link("src/b", "a"); },
       "stage build source: build source contains unsupported symlink \"src/b\""},
      {"nested node_modules", [](const Project& p) { p.file("lib/node_modules/a"); p.link("lib/node_modules/b", "a"); },
       "stage build source: build source contains unsupported symlink \"lib/node_modules/b\""},
      {"missing target", [](const Project& p) { p.link("node_modules/x", "../gone"); },
       "stage build source: dependency symlink \"node_modules/x\" has an unavailable or unsafe target: "
       "openat node_modules/x: no such file or directory"},
      // Lexically inside, but y leads one level up, so x climbs out of the
      // copy: only the confined check after the walk can see that.
      {"escape through a link",
       [](const Project& p) {
         p.file("a/keep");
         p.link("node_modules/y", "../a");
         // Read as text, node_modules/y/../../z shortens to z, inside the project. Followed for
         // real, y leads to a, the first ".." to the copy's root and the second one out of it.
         p.link("node_modules/x", "y/../../z");
       },
       "stage build source: dependency symlink \"node_modules/x\" has an unavailable or unsafe target: "
       "openat node_modules/x: path escapes from parent"},
      {"fifo", [](const Project& p) { ASSERT_EQ(::mkfifo((p.dir + "/src-fifo").c_str(), 0600), 0); },
       "stage build source: build source contains unsupported file \"src-fifo\""},
      {"device",
       [](const Project& p) {
         fs::create_directories(p.dir + "/dev");
         // Making a character device needs root or CAP_MKNOD on Linux; without it this assertion
         // fails. An ASSERT here leaves only the lambda, so the loop still goes on to stage the
         // project.
         ASSERT_EQ(::mknod((p.dir + "/dev/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
       },
       "stage build source: build source contains unsupported file \"dev/null\""},
      {"link to a fifo",
       [](const Project& p) {
         // mkfifo does not create parent directories. The fifo lies where dependency links are
         // allowed, which shows that this allowance does not extend to other special files.
         fs::create_directories(p.dir + "/node_modules");
         ASSERT_EQ(::mkfifo((p.dir + "/node_modules/f").c_str(), 0600), 0);
       },
       "stage build source: build source contains unsupported file \"node_modules/f\""},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    Project p;
    p.file("package.json", "{}");
    c.make(p);
    auto got = p.Stage(StageOptions::Local());
    // ASSERT returns from the whole test, because got.error() may be read only when staging
    // failed; the cases after it do not run then.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(stagingCopies(p.parent).empty());
  }
}

TEST(StageProject, SkipsSpecialFilesUnderExcludedTopLevelNames) {
  Project p;
  p.file("package.json", "{}");
  // Both entries would be refused anywhere else: a fifo is unsupported, and container mode takes
  // no links. The run succeeds only if excluded names are skipped before their type is looked at.
  ASSERT_EQ(::mkfifo((p.dir + "/dist").c_str(), 0600), 0);
  p.link(".git", "/elsewhere");
  auto staged = p.Stage(StageOptions::Container());
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(listTree(*staged), std::set<std::string>{"package.json"});
}

// Files and dependency links share the entry bound; bytes and link
// metadata have their own. Reaching a bound is allowed, passing it is not.
TEST(StageProject, LimitsAllowReachingAndRefusePassing) {
  // The cases keep pointers into this string through c_str(), so it must outlive the table and
  // stay unchanged.
  const std::string kSnapshot = "stage build source: build source exceeds snapshot limit (3 files, 10 bytes)";
  struct Case {
    const char* name;
    std::function<void(const Project&)> make;
    CopyLimits limits;
    const char* error;  // empty: passes
  };
  const auto files = [](int n) {
    // Takes n by value, since the returned lambda runs after files has returned. The files are
    // empty, so only the entry count can reach a bound.
    return [n](const Project& p) {
      for (int i = 0; i < n; i++) p.file("f" + std::to_string(i), "");
    };
  };
  // "node_modules/x" + "../f0": 14 + 5 bytes.
  const auto withLink = [](const Project& p) {
    // Two files and one link make three entries; the node_modules directory is not counted, or the
    // case with a bound of 3 would fail.
    p.file("f0", "");
    p.file("f1", "");
    p.link("node_modules/x", "../f0");
  };
  // Each bound is tried at its value and one past it: 4 + 6 bytes reach 10 while 4 + 7 pass it,
  // and 19 bytes of link metadata fit a bound of 19 but not 18. A limit left out of the braces
  // keeps its CopyLimits default.
  const Case cases[] = {
      {"three files", files(3), {.entries = 3, .file_bytes = 10}, ""},
      {"four files", files(4), {.entries = 3, .file_bytes = 10}, kSnapshot.c_str()},
      {"two files and a link", withLink, {.entries = 3, .file_bytes = 10}, ""},
      {"one entry short for the link", withLink, {.entries = 2, .file_bytes = 10},
       "stage build source: build source exceeds snapshot limit (2 files, 10 bytes)"},
      {"ten bytes", [](const Project& p) { p.file("a", "1234"); p.file("b", "123456"); },
       {.entries = 3, .file_bytes = 10}, ""},
      {"eleven bytes", [](const Project& p) { p.file("a", "1234"); p.file("b", "1234567"); },
       {.entries = 3, .file_bytes = 10}, kSnapshot.c_str()},
      {"link metadata reached", withLink, {.entries = 3, .file_bytes = 10, .link_metadata = 19}, ""},
      {"link metadata passed", withLink, {.entries = 3, .file_bytes = 10, .link_metadata = 18},
       "stage build source: build source exceeds dependency symlink metadata limit (18 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    c.make(p);
    // Local mode is needed for the link cases, since container mode would refuse the link before
    // any limit counted.
    StageOptions options = StageOptions::Local();
    options.limits = c.limits;
    auto got = p.Stage(options);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(stagingCopies(p.parent).empty());
  }
}

// Runs a test's action once, at the first read of the named file after
// some of it is copied: exactly in the middle of that file's copy.
class MidCopy {
 public:
  // The hook is installed last, once file_, action_ and ran_ are set for this run. The statics are
  // shared, so a second object would replace the first one's file and action.
  MidCopy(std::string file, std::function<void()> action) {
    file_ = std::move(file);
    action_ = std::move(action);
    ran_ = false;
    internal::SetCopyReadHookForTesting(&MidCopy::hook);
  }
  ~MidCopy() {
    // Unhooked before the action is dropped, because calling an empty std::function throws. ran_
    // is left alone.
    internal::SetCopyReadHookForTesting(nullptr);
    action_ = nullptr;
  }
  // A copy's destructor would take the hook away while the original still relies on it.
  MidCopy(const MidCopy&) = delete;
  MidCopy& operator=(const MidCopy&) = delete;
  static bool ran() { return ran_; }

 private:
  static void hook(std::string_view rel, std::uint64_t copied) {
    // A call with copied == 0 comes before any byte has been copied, which is too early for a
    // change in the middle of the file.
    if (ran_ || rel != file_ || copied == 0) return;
    // Set before the action runs, so the action cannot be started again from within itself.
    ran_ = true;
    action_();
  }
  static inline std::string file_;
  static inline std::function<void()> action_;
  static inline bool ran_ = false;
};

// A file that grows once the walk has measured it and its copy has begun
// is refused, and the copy made so far is removed.
TEST(StageProject, RefusesAFileThatGrowsDuringTheCopy) {
  Project p;
  p.file("big", std::string(1 << 20, 'a'));
  // The temporary stream is closed at the end of the statement, so the byte is in the file before
  // the copy reads on: 1,048,577 bytes where 1,048,576 were measured.
  MidCopy grow("big", [&] { std::ofstream(p.dir + "/big", std::ios::binary | std::ios::app) << 'b'; });
  auto got = p.Stage(StageOptions::Local());
  // Without this check, a refusal for some other reason could pass for the one under test.
  EXPECT_TRUE(MidCopy::ran());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stage build source: build source changed while reading \"big\"");
  EXPECT_TRUE(stagingCopies(p.parent).empty());
}

// Cancelling (Ctrl-C) in the middle of a file ends the copy at the next
// read and removes the staging copy.
TEST(StageProject, CancelInTheMiddleOfAFileRemovesTheCopy) {
  Project p;
  p.file("a-big", std::string(1 << 20, 'a'));
  for (int i = 0; i < 100; i++) p.file("z" + std::to_string(i));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> copiesWhenCancelled;
  // cancel is a structured binding, so the lambda takes its own copy by name instead of relying on
  // the default capture, which not every compiler supports for bindings.
  MidCopy interrupt("a-big", [&, cancel = cancel] {
    // Recorded before cancelling, to prove that a staging copy existed at that moment; otherwise
    // the later check for leftovers could pass because none was ever made.
    copiesWhenCancelled = stagingCopies(p.parent);
    cancel();
  });
  auto got = p.Stage(StageOptions::Local(), ctx);
  ASSERT_TRUE(MidCopy::ran());
  ASSERT_EQ(copiesWhenCancelled.size(), 1u);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().message();
  EXPECT_EQ(got.error().message(), "stage build source: context canceled");
  EXPECT_TRUE(stagingCopies(p.parent).empty());

  // The context is already cancelled here. StageProject makes its directory before it first
  // consults the context, so this run has something to clean up too. ran_ is still true, which
  // keeps the hook from acting again.
  auto before = p.Stage(StageOptions::Local(), ctx);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(stagingCopies(p.parent).empty());
}

}  // namespace stage_test
}  // namespace velmor::buildstate
