/*
 * Plays the reading and replacing of files on a real directory tree: links, FIFOs, missing paths,
 * foreign owners and changes made in mid-replacement. The tests build their files below a
 * temporary directory of their own, then check error texts and what is left on disk, leftover
 * temporary files included. Races need no threads: a hook set beforehand runs inside
 * ResetWriteFile, between the temporary write and the last check.
 */
#include "agentfiles/guarded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/as_user.h"
#include "support/root.h"
#include "support/tempdir.h"

namespace velmor::agentfiles {
namespace guarded_file_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Sorted because directory_iterator promises no order. Dot files are listed too, so a leftover
// ".velmor-reset-..." would show up in the comparisons below.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class GuardedFile : public ::testing::Test {
 protected:
  // The hook outlives the test that set it, and some tests install lambdas that capture locals by
  // reference; the next replacement would call into a frame that is gone.
  void TearDown() override { internal::SetBeforeGuardedSwapForTesting({}); }
  TempDir tmp_;
};

TEST_F(GuardedFile, ReadsARegularFileWithItsPermissionBits) {
  testing::WriteFile(tmp_ / "home/.codex/config.toml", "a = 1\n", 0640);
  auto r = ResetReadFile(tmp_ / "home/./.codex/../.codex/config.toml");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, "a = 1\n");
  EXPECT_EQ(r->perm, 0640u);
}

TEST_F(GuardedFile, RefusesLinksAnywhereAndWhatIsNoRegularFile) {
  testing::WriteFile(tmp_ / "dotfiles/codex/config.toml", "a = 1\n");
  fs::create_directories(tmp_ / "home");
  // One link in the middle of a path and one at its end, so that both the walk through directories
  // and the final component are covered.
  fs::create_symlink(tmp_ / "dotfiles/codex", tmp_ / "home/.codex");
  fs::create_symlink(tmp_ / "dotfiles/codex/config.toml", tmp_ / "home/config.toml");
  ASSERT_EQ(::mkfifo((tmp_ / "home/fifo").c_str(), 0600), 0);

  // The error names the component that is the link: asking for home/.codex/config.toml reports
  // home/.codex.
  struct Case {
    std::string path, error;
  } cases[] = {
      {tmp_ / "home/.codex/config.toml", "refusing symlink: " + tmp_ / "home/.codex"},
      {tmp_ / "home/config.toml", "refusing symlink: " + tmp_ / "home/config.toml"},
      {tmp_ / "home", "not a regular file: " + tmp_ / "home"},
      // A FIFO is refused before anything opens it, so nothing waits.
      {tmp_ / "home/fifo", "not a regular file: " + tmp_ / "home/fifo"},
  };
  for (const auto& c : cases) {
    auto r = ResetReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Missing, also behind a link and through a dangling one: looked for,
  // not refused.
  fs::create_symlink(tmp_ / "dotfiles/gone.toml", tmp_ / "home/dangling.toml");
  // home/.codex is the link refused above, but its target holds no AGENTS.md, so here the answer
  // is "missing" and not a refusal.
  for (const char* absent : {"home/nothing/config.toml", "home/.codex/AGENTS.md", "home/.codex/skills/x/SKILL.md",
                             "home/dangling.toml"}) {
    auto missing = ResetReadFile(tmp_ / absent);
    ASSERT_FALSE(missing) << absent;
    EXPECT_TRUE(base::IsNotExist(missing.error())) << absent << ": " << missing.error().message();
  }
}

TEST_F(GuardedFile, ReplacesOnlyWhatStillHoldsTheExpectedBytes) {
  const std::string path = tmp_ / "settings.json";
  testing::WriteFile(path, "old", 0644);
  // Run as root on a user's file: the user keeps it.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  }
  // The mode goes from 0644 to 0640, which shows that the perm argument decides and not the mode
  // of the file being replaced.
  ASSERT_TRUE(ResetWriteFile(path, "old", "new", 0640));
  EXPECT_EQ(testing::ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }

  // Changed before the write began.
  auto stale = ResetWriteFile(path, "old", "newer", 0600);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "file changed during reset: " + path);

  // An editor saves between our temporary write and the rename.
  internal::SetBeforeGuardedSwapForTesting([](const std::string& p) { testing::WriteFile(p, "editor's"); });
  // The file holds "new" when the call starts, so the first comparison passes; the hook then
  // writes "editor's", which is left for the second comparison to notice.
  auto raced = ResetWriteFile(path, "new", "ours", 0600);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "file changed during reset: " + path);
  EXPECT_EQ(testing::ReadFile(path), "editor's");
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{"settings.json"});
}

// A user cannot give root's file back to root: refused before anything is
// written.
TEST_F(GuardedFile, RefusesAFileOfAnotherUser) {
  VELMOR_NEED_ROOT();
  const std::string path = tmp_ / "settings.json";
  testing::WriteFile(path, "old", 0644);
  // Anyone may create files here, so the refusal has to come from the ownership check and not from
  // a directory the other user cannot write to.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
  base::Status got;
  {
    testing::AsUser nobody;
    got = ResetWriteFile(path, "old", "new", 0644);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "refusing to replace " + path + ": it belongs to uid 0 gid 0, not to the user running velmor (uid 65534)");
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(GuardedFile, ADirectorySwappedForALinkBeforeTheRenameIsCaught) {
  testing::WriteFile(tmp_ / "home/.claude/settings.json", "{}");
  // The same bytes as the real file, so a comparison of contents alone would not notice that the
  // path leads elsewhere.
  testing::WriteFile(tmp_ / "elsewhere/settings.json", "{}");
  internal::SetBeforeGuardedSwapForTesting([&](const std::string&) {
    fs::rename(tmp_ / "home/.claude", tmp_ / "home/.claude-moved");
    fs::create_symlink(tmp_ / "elsewhere", tmp_ / "home/.claude");
  });
  auto r = ResetWriteFile(tmp_ / "home/.claude/settings.json", "{}", "{\"x\":1}", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing symlink: " + tmp_ / "home/.claude");
  EXPECT_EQ(testing::ReadFile(tmp_ / "elsewhere/settings.json"), "{}");
  EXPECT_EQ(testing::ReadFile(tmp_ / "home/.claude-moved/settings.json"), "{}");
  // The temporary file was created in the directory that has since been renamed, so it has to be
  // removed there, where the old path no longer leads.
  EXPECT_EQ(Names(tmp_ / "home/.claude-moved"), std::vector<std::string>{"settings.json"});
}

// A real directory in the old one's place, holding the same bytes: only
// the directory's identity tells the two apart.
TEST_F(GuardedFile, ADirectorySwappedForAnIdenticalOneBeforeTheRenameIsCaught) {
  const std::string path = tmp_ / "home/.claude/settings.json";
  testing::WriteFile(path, "{}");
  internal::SetBeforeGuardedSwapForTesting([&](const std::string&) {
    fs::rename(tmp_ / "home/.claude", tmp_ / "home/.claude-moved");
    // Relies on WriteFile making the parent directory anew, since the rename has just moved the
    // old one away.
    testing::WriteFile(path, "{}");
  });
  auto r = ResetWriteFile(path, "{}", "{\"x\":1}", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file changed during reset: " + path);
  EXPECT_EQ(testing::ReadFile(path), "{}");
  EXPECT_EQ(testing::ReadFile(tmp_ / "home/.claude-moved/settings.json"), "{}");
  EXPECT_EQ(Names(tmp_ / "home/.claude"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(Names(tmp_ / "home/.claude-moved"), std::vector<std::string>{"settings.json"});
}

}  // namespace guarded_file_test
}  // namespace velmor::agentfiles
