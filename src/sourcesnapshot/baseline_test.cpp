#include <gtest/gtest.h>

#include <filesystem>

#include "sourcesnapshot/capture.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace velmor::sourcesnapshot {
namespace baseline_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

base::Context bg() { return base::Context::Background(); }

// Empty on success, so a call that should have failed shows up as a plain string mismatch.
template <class T>
std::string errOf(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

TEST(CaptureBaselineRepo, BaseCommitContentsWithExclusions) {
  // Object ids differ in length between the two formats, and the capture compares file hashes with
  // them.
  for (std::string format : {"sha1", "sha256"}) {
    Repo repo(format);
    repo.write(".velmorignore", "*.key\n");
    repo.write("a.txt", "a\n");
    repo.write("same.txt", "a\n");
    repo.write("grows.txt", "small\n");
    repo.write("edited.txt", "committed\n");
    repo.write("id.key", "k\n");
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    repo.write("img.bin", std::string("\0\1", 2));
    repo.symlink("a.txt", "link");
    std::string head = repo.commitAll();
    repo.git({"config", "remote.origin.url", "https://Example.com/team/repo.git"});
    // 200 bytes against the limit of 100 set below; the committed version would have fitted.
    repo.write("grows.txt", std::string(200, 'g'));
    repo.write("edited.txt", "now different\n");
    // Gone from disk but still in the commit, so it must appear in the baseline.
    fs::remove(repo.path("same.txt"));

    // The spaces around HEAD check that the base is trimmed before it is resolved.
    auto b = CaptureBaseline(bg(), {.Dir = repo.root(),
                                    .Base = " HEAD ",
                                    .Env = base::Environment::FromEntries({"VELMOR_REVIEW_MAX_FILE_BYTES=100"})});
    ASSERT_TRUE(b) << b.error().message();
    const Manifest& m = b->Snapshot;
    EXPECT_EQ(m.BaseRef, head);
    EXPECT_EQ(m.HeadRef, head);
    EXPECT_TRUE(m.Target.empty());
    std::vector<std::string> paths;
    for (const auto& e : m.Base) {
      paths.push_back(e.Path);
      // Git's own output is the measure, which for edited.txt means the committed text and not the
      // one on disk.
      EXPECT_EQ(m.Blobs.at(e.Hash), repo.git({"cat-file", "blob", head + ":" + e.Path})) << e.Path;
    }
    // grows.txt is too large on disk now; img.bin is binary; id.key is
    // excluded by the ignore file; the link is no file.
    EXPECT_EQ(paths, (std::vector<std::string>{".velmorignore", "a.txt", "edited.txt", "same.txt"}));
    // Four paths but three blobs: a.txt and same.txt both hold "a\n" and share one.
    EXPECT_EQ(m.Blobs.size(), 3u);
    // The host is lowercased and the ".git" ending dropped.
    EXPECT_EQ(b->Repository, "example.com/team/repo");
  }
}

TEST(CaptureBaselineRepo, RefusalsAndChangedIgnoreFile) {
  testing::TempDir plain;
  EXPECT_EQ(errOf(CaptureBaseline(bg(), {.Dir = plain.path()})),
            "git rev-parse failed (requires a local Git worktree with a commit)");
  // Here the worktree exists but HEAD names no commit yet, and the message is the same as outside
  // a repository.
  Repo empty;
  EXPECT_EQ(errOf(CaptureBaseline(bg(), {.Dir = empty.root()})),
            "git rev-parse failed (requires a local Git worktree with a commit)");

  Repo repo;
  repo.write(".velmorignore", "*.key\n");
  repo.write("a.txt", "a\n");
  repo.commitAll();
  EXPECT_EQ(errOf(CaptureBaseline(bg(), {.Dir = repo.root(), .Base = "nope"})),
            "cannot resolve --base \"nope\" to a local commit");

  testing::TempDir bin;
  // Comes first in PATH and passes each call on to the real git. On check-ignore it first appends
  // a line to the ignore file, which falls between the capture's two readings of it.
  testing::WriteFile(bin / "git",
                     "#!/bin/sh\ncase \"$*\" in *'check-ignore'*) echo '*.txt' >> '" +
                         repo.path(".velmorignore") + "' ;; esac\nexec /usr/bin/git \"$@\"\n",
                     0755);
  testing::ScopedEnv env;
  env.Set("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());
  EXPECT_EQ(errOf(CaptureBaseline(bg(), {.Dir = repo.root()})),
            ".velmorignore changed while capturing; try again after edits finish");
}

TEST(WorkspaceStateListing, PathsAndHead) {
  Repo repo;
  repo.write("b.txt", "b");
  repo.write(".gitignore", "*.log\n");
  repo.write("x.log", "x");
  auto unborn = WorkspaceState(bg(), base::Environment::Process(), repo.root());
  ASSERT_TRUE(unborn) << unborn.error().message();
  // Before the first commit the head is empty rather than an error.
  EXPECT_EQ(unborn->Head, "");
  // x.log is left out by .gitignore, which is itself listed although untracked.
  EXPECT_EQ(unborn->Paths, (std::vector<std::string>{".gitignore", "b.txt"}));
  std::string head = repo.commitAll();
  repo.write("a.txt", "a");
  auto st = WorkspaceState(bg(), base::Environment::Process(), repo.root());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Head, head);
  // The untracked a.txt is listed among the committed files, in name order.
  EXPECT_EQ(st->Paths, (std::vector<std::string>{".gitignore", "a.txt", "b.txt"}));

  testing::TempDir plain;
  testing::WriteFile(plain / "f", "f");
  // Without a repository the listing still succeeds and gives the directory's files.
  auto p = WorkspaceState(bg(), base::Environment::Process(), plain.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Paths, std::vector<std::string>{"f"});
}

}  // namespace baseline_test
}  // namespace velmor::sourcesnapshot
