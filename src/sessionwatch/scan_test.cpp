#include "sessionwatch/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "paths/paths.h"
#include "sessionwatch/discovery.h"
#include "sessionwatch/fingerprint.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/manifest.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace scan_test {

namespace fs = std::filesystem;
using testing::gitrepo::gitIn;
using testing::gitrepo::Repo;

// git as the watcher runs it, with a home of the test's choosing (no
// user configuration, and the sheltered home the test means).
base::Environment gitEnv(const std::string& home = "/nonexistent-home") {
  return base::Environment::Process().WithoutPrefix("GIT_").With("GIT_CONFIG_NOSYSTEM", "1").With("HOME", home);
}

std::string resolved(const std::string& p) { return paths::ResolveLinks(p).value_or(p); }

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, content, 0644);
}

void initRepo(const std::string& dir) {
  fs::create_directories(dir);
  gitIn(dir, {"init", "-q"});
  write(dir + "/README", "readme\n");
  gitIn(dir, {"add", "-A"});
  gitIn(dir, {"commit", "-q", "-m", "first"});
}

std::vector<std::string> discover(const std::string& dir, const base::Environment& env = gitEnv()) {
  auto roots = DiscoverRepositories(base::Context::Background(), env, dir);
  EXPECT_TRUE(roots) << (roots ? "" : roots.error().message());
  return roots.value_or(std::vector<std::string>{});
}

// A tree holding every layout discovery tells apart, built once: the
// tests add only what the others pass over.
class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing::TempDir;
    top = resolved(tmp->path());
    initRepo(top + "/outer");
    write(top + "/outer/src/deep/file.c", "int x;\n");
    initRepo(top + "/outer/nested");
    gitIn(top + "/outer", {"worktree", "add", "-q", top + "/outer/side", "-b", "side"});
    // A ".git" that is a link makes no root, even though git follows it.
    fs::create_directories(top + "/outer/linked");
    fs::create_symlink(top + "/outer/nested/.git", top + "/outer/linked/.git");
    initRepo(top + "/outer/node_modules/pkg");
    initRepo(top + "/outer/src/.venv/tool");
    initRepo(top + "/outer/.cache/clone");
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  static inline testing::TempDir* tmp = nullptr;
  static inline std::string top;
};

TEST_F(DiscoveryTest, FindsNestedRepositoriesAndLinkedWorktreesButNoLinksOrSkippedTrees) {
  EXPECT_EQ(discover(top + "/outer"),
            (std::vector<std::string>{top + "/outer", top + "/outer/nested", top + "/outer/side"}));
  // A plain directory above them is a root of its own.
  write(top + "/plain/notes.txt", "n\n");
  EXPECT_EQ(discover(top + "/plain"), (std::vector<std::string>{top + "/plain"}));
}

TEST_F(DiscoveryTest, ADirectoryInsideARepositoryYieldsItsTopLevel) {
  EXPECT_EQ(discover(top + "/outer/src/deep"), (std::vector<std::string>{top + "/outer"}));
  // Reached through a link, the root is still the resolved top level.
  fs::create_symlink(top + "/outer/src", top + "/src-link");
  EXPECT_EQ(discover(top + "/src-link"), (std::vector<std::string>{top + "/outer"}));
}

TEST_F(DiscoveryTest, WatchesEveryDirectoryButSkippedOnesAndNeverALink) {
  fs::create_symlink(top + "/outer/src", top + "/outer/src-link");
  auto w = base::FileWatcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE(watchDirectories(base::Context::Background(), **w, top + "/outer"));
  // outer, src, src/deep, nested, side, linked.
  EXPECT_EQ((*w)->Watches(), 6u);

  write(top + "/outer/node_modules/pkg/index.js", "x\n");
  write(top + "/outer/src/deep/new.c", "y\n");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto batch = (*w)->Next(ctx);
  cancel();
  ASSERT_TRUE(batch) << batch.error().message();
  std::set<std::string> seen;
  for (const auto& e : *batch) seen.insert(e.path);
  EXPECT_TRUE(seen.contains(top + "/outer/src/deep/new.c"));
  EXPECT_FALSE(seen.contains(top + "/outer/node_modules/pkg/index.js"));
}

TEST_F(DiscoveryTest, AWatchedDirectoryNamedLikeASkippedOneIsStillWatchedAndSearched) {
  auto w = base::FileWatcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE(watchDirectories(base::Context::Background(), **w, top + "/outer/.cache"));
  EXPECT_EQ((*w)->Watches(), 2u);  // .cache and clone
  EXPECT_EQ(discover(top + "/outer/.cache"), (std::vector<std::string>{top + "/outer", top + "/outer/.cache/clone"}));
  // Below it, the skip list applies again.
  fs::create_directories(top + "/outer/.cache/clone/.cache");
  EXPECT_TRUE(watchDirectories(base::Context::Background(), **w, top + "/outer/.cache"));
  EXPECT_EQ((*w)->Watches(), 2u);
}

TEST(RootTest, KeepsWhiteSpaceAtTheEndOfADirectoryName) {
  testing::TempDir tmp;
  std::string top = resolved(tmp.path());
  initRepo(top + "/repo ");
  initRepo(top + "/repo");
  // An include makes the repository's files unsure ground, so git itself
  // answers, and its line end alone must go.
  gitIn(top + "/repo ", {"config", "include.path", "/dev/null"});
  auto ctx = base::Context::Background();
  for (std::string dir : {top + "/repo ", top + "/repo /sub"}) {
    fs::create_directories(top + "/repo /sub");
    auto root = Root(ctx, gitEnv(), dir);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, top + "/repo ");
  }
  auto none = Root(ctx, gitEnv(), top);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotWorktree())) << none.error().message();
  // Outside Git, the directory itself is a root, beside those below.
  EXPECT_EQ(discover(top), (std::vector<std::string>{top, top + "/repo", top + "/repo "}));
}

// A turn started in the home directory (or above it) takes only the
// repositories below it: never the home's own files.
TEST(ShelteredHomeTest, HomeAndItsAncestorsAreNeverRoots) {
  testing::TempDir tmp;
  std::string top = resolved(tmp.path());
  std::string home = top + "/users/me";
  write(home + "/.ssh/id_ed25519", "secret\n");
  write(home + "/.npmrc", "//registry/:_authToken=secret\n");
  const auto env = gitEnv(home);
  EXPECT_EQ(discover(home, env), std::vector<std::string>{});
  EXPECT_EQ(discover(top + "/users", env), std::vector<std::string>{});

  initRepo(home + "/code/app");
  EXPECT_EQ(discover(home, env), (std::vector<std::string>{home + "/code/app"}));
  EXPECT_EQ(discover(top + "/users", env), (std::vector<std::string>{home + "/code/app"}));
  // A plain directory below the home is still a root of its own.
  EXPECT_EQ(discover(home + "/.ssh", env), (std::vector<std::string>{home + "/.ssh"}));

  // A home that is itself a worktree (its dotfiles under Git): neither it
  // nor a plain directory inside it stands for the home's files.
  initRepo(home);
  EXPECT_EQ(discover(home, env), (std::vector<std::string>{home + "/code/app"}));
  EXPECT_EQ(discover(home + "/.ssh", env), std::vector<std::string>{});
  EXPECT_EQ(discover(top + "/users", env), (std::vector<std::string>{home + "/code/app"}));

  // Named through a link, the home is still the home.
  fs::create_symlink(home, top + "/me-link");
  EXPECT_EQ(discover(top + "/me-link", gitEnv(top + "/me-link")), (std::vector<std::string>{home + "/code/app"}));
}

TEST(FingerprintTest, ChangesWithTouchWritesRemovalsAndHead) {
  Repo r;
  r.write("a.txt", "a\n");
  r.write("b.txt", "b\n");
  r.commitAll();
  auto ctx = base::Context::Background();
  auto fp = [&] {
    auto f = workspaceFingerprint(ctx, gitEnv(), r.root());
    EXPECT_TRUE(f) << f.error().message();
    return f.value_or("");
  };
  std::string first = fp();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(fp(), first);

  // The same bytes with a new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, r.path("a.txt").c_str(), times, 0), 0);
  std::string touched = fp();
  EXPECT_NE(touched, first);

  r.write("new.txt", "untracked\n");
  std::string added = fp();
  EXPECT_NE(added, touched);

  fs::remove(r.path("b.txt"));
  std::string removed = fp();
  EXPECT_NE(removed, added);

  r.commitAll("moves HEAD");
  EXPECT_NE(fp(), removed);
}

// Everything below dir, its `.git` included, made an hour old, as a
// worktree is between edits.
void age(const std::string& dir) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) fs::last_write_time(it->path(), old);
  }
  fs::last_write_time(dir, old);
}

// What one fingerprint leaves for the next spares Git while the
// repository's files show HEAD and the untracked files unchanged (a
// checkpoint's final scan of an idle turn starts none), and hides no
// change: after each, the fingerprint is the one taken afresh.
TEST(FingerprintTest, WhatALookLeavesSparesGitAndHidesNoChange) {
  // Every git started says so in the log its user's configuration names.
  testing::TempDir home;
  const std::string log = home.path() + "/git-events";
  testing::WriteFile(home / ".gitconfig", "[trace2]\n\teventTarget = " + log + "\n", 0644);
  const base::Environment env = gitEnv(home.path());
  auto starts = [&] {
    const std::string events = fs::exists(log) ? testing::ReadFile(log) : std::string();
    size_t n = 0;
    for (size_t at = events.find("\"event\":\"start\""); at != std::string::npos; at = events.find("\"event\":\"start\"", at + 1)) n++;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(const Repo&)> change;
    bool changes = true;  // the fingerprint
  } cases[] = {
      {"nothing", [](const Repo&) {}, false},
      {"a tracked file rewritten", [](const Repo& r) { r.write("a.txt", "changed\n"); }},
      {"a new untracked file", [](const Repo& r) { r.write("d/e/new.txt", "n\n"); }},
      {"an untracked file removed", [](const Repo& r) { fs::remove(r.path("d/u.txt")); }},
      {"an untracked file ignored", [](const Repo& r) { r.write("d/.gitignore", "u.txt\n"); }},
      {"a rule in info/exclude", [](const Repo& r) { r.write(".git/info/exclude", "u.txt\n"); }},
      // The same files, now all tracked: no untracked listing may repeat one.
      {"an untracked file staged", [](const Repo& r) { r.git({"add", "d/u.txt"}); }, false},
      {"a commit", [](const Repo& r) { r.git({"commit", "-q", "--allow-empty", "-m", "moves HEAD"}); }},
      {"another branch at another commit", [](const Repo& r) { r.git({"checkout", "-q", "-b", "side", "HEAD~1"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.write("a.txt", "a\n");
    r.commitAll();
    r.write("d/b.txt", "b\n");
    r.write("d/e/c.txt", "c\n");
    r.commitAll("second");
    r.write("d/u.txt", "untracked\n");
    age(r.root());
    auto fp = [&](sourcesnapshot::WorkspaceMemory* memory) {
      auto f = workspaceFingerprint(base::Context::Background(), env, r.root(), memory);
      EXPECT_TRUE(f) << f.error().message();
      return f.value_or("");
    };
    sourcesnapshot::WorkspaceMemory memory;
    const std::string first = fp(&memory);
    const size_t before = starts();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(fp(&memory), first);
    EXPECT_EQ(starts(), before) << "git started for an unchanged repository";

    c.change(r);
    const std::string fresh = fp(nullptr);
    EXPECT_EQ(fp(&memory), fresh);
    EXPECT_EQ(fresh != first, c.changes);
    // And again, from what the look after the change left.
    EXPECT_EQ(fp(&memory), fresh);
  }
}

struct Captured {
  std::string root;
  const EditBaseline* baseline = nullptr;
};

// A watcher's state over real directories: everything approved unless a
// test says otherwise, captures recorded and answered by the test.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = resolved(tmp.path());
    initRepo(top + "/work");
    initRepo(top + "/work/app");
    write(top + "/work/app/src/main.c", "int main;\n");
    write(top + "/work/app/wip.c", "already changed before the turn\n");
    auto watcher = base::FileWatcher::New();
    ASSERT_TRUE(watcher);
    w.watcher = std::move(*watcher);
    w.cfg.Env = gitEnv();
    w.directories = {top + "/work"};
    w.allowed = [this](const base::Context&, const std::string& path) {
      if (path.empty()) return !revokedAll;
      return !unapproved.contains(path);
    };
    w.capture = [this](const base::Context&, const std::string& root,
                       const EditBaseline* baseline) -> base::Result<ReviewSnapshot> {
      captures.push_back({root, baseline});
      if (!captureError.empty()) return base::Fail(captureError);
      return ReviewSnapshot{};
    };
  }

  base::Status run(ScanKind kind) { return scan(base::Context::Background(), w, kind); }
  Repository& app() { return w.repos.at(top + "/work/app"); }

  // Waits for an event under path (a file the test changed).
  bool eventFor(const std::string& path) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    for (;;) {
      auto batch = w.watcher->Next(ctx);
      if (!batch) {
        cancel();
        return false;
      }
      for (const auto& e : *batch) {
        if (e.path == path) {
          cancel();
          return true;
        }
      }
    }
  }

  testing::TempDir tmp;
  std::string top;
  Worker w;
  bool revokedAll = false;
  std::set<std::string> unapproved;
  base::Error captureError;
  std::vector<Captured> captures;
};

TEST_F(ScanTest, TheFirstScanRecordsWithoutReviewingAndLaterChangesMakeDue) {
  // A repository without a commit: every file of it is its baseline.
  fs::create_directories(top + "/work/fresh");
  gitIn(top + "/work/fresh", {"init", "-q"});
  write(top + "/work/fresh/draft.txt", "draft\n");
  ASSERT_TRUE(run(ScanKind::kInitial));
  ASSERT_EQ(w.repos.size(), 3u);  // work, the nested app and fresh
  EXPECT_FALSE(w.repos.at(top + "/work").pending);
  const auto& fresh = w.repos.at(top + "/work/fresh");
  EXPECT_FALSE(fresh.pending);
  ASSERT_TRUE(fresh.baseline);
  ASSERT_EQ(fresh.baseline->count("draft.txt"), 1u);
  EXPECT_EQ(fresh.baseline->at("draft.txt").Body, "draft\n");
  EXPECT_FALSE(app().pending);
  EXPECT_FALSE(w.sourceChanged);
  ASSERT_TRUE(app().baseline);
  EXPECT_EQ(app().baseline->count("wip.c"), 1u);  // the work before the turn

  ASSERT_TRUE(run(ScanKind::kRescan));
  EXPECT_FALSE(app().pending);
  EXPECT_FALSE(w.sourceChanged);

  // touch: the same bytes, a new time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, (top + "/work/app/src/main.c").c_str(), times, 0), 0);
  EXPECT_TRUE(eventFor(top + "/work/app/src/main.c"));
  ASSERT_TRUE(run(ScanKind::kRescan));
  EXPECT_TRUE(app().pending);
  EXPECT_TRUE(w.sourceChanged);

  // A commit moves HEAD without an event the watches see (.git is not
  // watched); the next periodic scan catches it.
  app().pending = false;
  w.sourceChanged = false;
  gitIn(top + "/work/app", {"add", "-A"});
  gitIn(top + "/work/app", {"commit", "-q", "-m", "second"});
  ASSERT_TRUE(run(ScanKind::kRescan));
  EXPECT_TRUE(app().pending);
}

TEST_F(ScanTest, ARepositoryFoundLaterIsDueAtOnceAndMovedInTreesAreWatched) {
  ASSERT_TRUE(run(ScanKind::kInitial));
  auto before = w.watcher->Watches();
  // Built outside, then moved in whole: one creation event for the tree.
  initRepo(top + "/elsewhere/lib");
  write(top + "/elsewhere/lib/pkg/mod.c", "m\n");
  fs::rename(top + "/elsewhere/lib", top + "/work/lib");
  EXPECT_TRUE(eventFor(top + "/work/lib"));
  ASSERT_TRUE(run(ScanKind::kRescan));
  ASSERT_TRUE(w.repos.contains(top + "/work/lib"));
  EXPECT_TRUE(w.repos.at(top + "/work/lib").pending);
  EXPECT_FALSE(app().pending);
  EXPECT_TRUE(w.sourceChanged);
  EXPECT_EQ(w.watcher->Watches(), before + 2);  // lib, lib/pkg
  write(top + "/work/lib/pkg/mod.c", "changed\n");
  EXPECT_TRUE(eventFor(top + "/work/lib/pkg/mod.c"));
}

TEST_F(ScanTest, ApprovalsDecideWhatIsScanned) {
  ASSERT_TRUE(run(ScanKind::kInitial));
  int cancelled = 0;
  app().running = true;
  app().cancel = [&] { ++cancelled; };
  unapproved.insert(top + "/work/app");
  ASSERT_TRUE(run(ScanKind::kRescan));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(w.repos.contains(top + "/work/app"));

  revokedAll = true;
  auto st = run(ScanKind::kRescan);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrApprovalWithdrawn()));
  EXPECT_EQ(st.error().message(), "upload approval was revoked or the installation was removed");
}

TEST_F(ScanTest, TheFinalScanFreezesDueRepositoriesAndAddsNoWatches) {
  initRepo(top + "/work/quiet");
  ASSERT_TRUE(run(ScanKind::kInitial));
  write(top + "/work/app/src/main.c", "int main2;\n");
  fs::create_directories(top + "/work/app/later");
  auto before = w.watcher->Watches();
  ASSERT_TRUE(run(ScanKind::kFinal));
  EXPECT_EQ(w.watcher->Watches(), before);
  ASSERT_EQ(captures.size(), 1u);  // the quiet one is not due
  EXPECT_EQ(captures[0].root, top + "/work/app");
  EXPECT_EQ(captures[0].baseline, app().baseline.get());
  EXPECT_TRUE(app().pending);
  EXPECT_TRUE(app().frozen.has_value());
  EXPECT_FALSE(w.repos.at(top + "/work/quiet").frozen.has_value());

  struct Case {
    base::Error err;
    bool recorded;
  };
  for (const Case& c : {Case{sourcesnapshot::ErrNoChanges(), false}, Case{base::Error::New("disk on fire"), true}}) {
    app() = Repository{.baseline = app().baseline, .observed = "stale", .pending = false};
    captureError = c.err;
    ASSERT_TRUE(run(ScanKind::kFinal));
    EXPECT_FALSE(app().pending) << c.err.message();
    EXPECT_FALSE(app().frozen.has_value());
    ASSERT_EQ(app().result.has_value(), c.recorded) << c.err.message();
    if (c.recorded) {
      EXPECT_EQ(app().result->Status, "unavailable");
      EXPECT_EQ(app().result->Error, "disk on fire");
      EXPECT_EQ(app().result->Repository, top + "/work/app");
    }
  }

  // When the agent assesses first, its job captures; the scan only marks.
  w.cfg.RequireHypotheses = true;
  captures.clear();
  app().observed = "stale";
  ASSERT_TRUE(run(ScanKind::kFinal));
  EXPECT_TRUE(app().pending);
  EXPECT_TRUE(captures.empty());
}

TEST_F(ScanTest, AFailedWatchFailsTheScan) {
  base::internal::SetFileWatcherFaultsForTesting(0, ENOSPC, 1);
  auto st = run(ScanKind::kInitial);
  base::internal::SetFileWatcherFaultsForTesting(0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOSPC);
}

TEST_F(ScanTest, AddDirectory) {
  ASSERT_TRUE(run(ScanKind::kInitial));
  auto ctx = base::Context::Background();
  initRepo(top + "/more/one");
  initRepo(top + "/more/two");
  write(top + "/more/file", "f\n");

  struct Case {
    std::string dir;
    std::string error;
  };
  const Case refused[] = {
      {"more", "directory must be absolute"},
      {top + "/more/file", "path is not a directory"},
  };
  for (const auto& c : refused) {
    auto st = addDirectory(ctx, w, c.dir);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().message(), c.error);
  }

  unapproved.insert(top + "/more/two");
  auto st = addDirectory(ctx, w, top + "/more");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload permission is required for " + top + "/more/two");
  EXPECT_EQ(w.directories.size(), 1u);
  EXPECT_FALSE(w.repos.contains(top + "/more/one"));

  unapproved.clear();
  auto before = w.watcher->Watches();
  ASSERT_TRUE(addDirectory(ctx, w, top + "/more/")) << "trailing slash";
  EXPECT_EQ(w.directories.back(), top + "/more");
  EXPECT_EQ(w.watcher->Watches(), before + 3);
  // "more" is no worktree: a plain root of its own.
  EXPECT_TRUE(w.repos.contains(top + "/more"));
  ASSERT_TRUE(w.repos.contains(top + "/more/one"));
  EXPECT_FALSE(w.repos.at(top + "/more/one").pending);
  EXPECT_TRUE(w.repos.at(top + "/more/two").baseline);
  EXPECT_FALSE(w.sourceChanged);

  // Already watched, also when named through a link: nothing changes.
  fs::create_symlink(top + "/more", top + "/more-link");
  for (const std::string& again : {top + "/more", top + "/more-link", top + "/work"}) {
    ASSERT_TRUE(addDirectory(ctx, w, again)) << again;
    EXPECT_EQ(w.directories.size(), 2u) << again;
  }

  // A home with nothing below it offers no repository at all.
  w.cfg.Env = gitEnv(top + "/home");
  write(top + "/home/.aws/credentials", "secret\n");
  st = addDirectory(ctx, w, top + "/home");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no Git repositories found in directory");

  revokedAll = true;
  fs::create_directories(top + "/fresh");
  st = addDirectory(ctx, w, top + "/fresh");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrApprovalWithdrawn()));
}

}  // namespace scan_test
}  // namespace velmor::sessionwatch
