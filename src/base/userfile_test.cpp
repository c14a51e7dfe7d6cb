/*
 * Exercises ReadUserFile and WriteUserFile as a pair on real files in a temporary directory. The
 * read returns a record of what it found, and the write takes that record and refuses when the
 * path no longer matches it. The cases cover symlinks, files changed or created between the two
 * calls, absent files, and paths that the read itself turns down.
 */
#include "base/userfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.h"

namespace velmor::base {
namespace userfile_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Hidden names are what counts as a leftover, so the settings files that the tests create do not
// show up here.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path());
  }
  return out;
}

TEST(UserFile, ReplacesLinkTargetKeepingModeAndOwner) {
  TempDir tmp;
  std::string real = tmp / "dotfiles/settings.json", link = tmp / "home/settings.json";
  testing::WriteFile(real, "{\"a\":1}", 0640);
  fs::create_directories(tmp / "home");
  fs::create_symlink("../dotfiles/settings.json", link);
  // Giving a file to another owner needs root, so ownership is set and checked just in that case.
  if (::geteuid() == 0) { ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0); }

  auto f = ReadUserFile(link, 1 << 20);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->exists);
  EXPECT_EQ(f->data, "{\"a\":1}");
  // The link's relative text is joined to the link's own directory without being normalised, hence
  // the "home/.." part.
  EXPECT_EQ(f->target, tmp / "home/../dotfiles/settings.json");
  ASSERT_TRUE(WriteUserFile(*f, "{\"a\":2}"));

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(real), "{\"a\":2}");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_TRUE(Leftovers(tmp / "dotfiles").empty());
}

TEST(UserFile, RefusesEditsMadeSinceTheRead) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  testing::WriteFile(path, "mine", 0644);
  auto f = ReadUserFile(path, 1 << 20);
  ASSERT_TRUE(f);
  // f is read once, before the loop, so each round is compared with "mine". The contents differ
  // from it in length: 6, 16 and 0 bytes against 4.
  for (std::string theirs : {"theirs", "mine, longer now", ""}) {
    testing::WriteFile(path, theirs, 0644);
    auto st = WriteUserFile(*f, "ours");
    ASSERT_FALSE(st) << theirs;
    EXPECT_TRUE(st.error().Is(ErrUserFileChanged()));
    EXPECT_EQ(st.error().message(), path + " changed since it was read");
    EXPECT_EQ(testing::ReadFile(path), theirs);
    EXPECT_TRUE(Leftovers(tmp.path()).empty());
  }
  fs::remove(path);
  EXPECT_FALSE(WriteUserFile(*f, "ours"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(UserFile, AbsentFiles) {
  TempDir tmp;
  std::string path = tmp / "new.json";
  auto f = ReadUserFile(path, 1 << 20);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->exists);
  // Someone else created it meanwhile.
  testing::WriteFile(path, "", 0600);
  // The record says the file was absent, so even an empty file found now blocks the write.
  EXPECT_FALSE(WriteUserFile(*f, "x"));
  fs::remove(path);
  ASSERT_TRUE(WriteUserFile(*f, "x", 0644));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A dangling link: its target is made.
  fs::create_symlink("made.json", tmp / "dangling.json");
  auto d = ReadUserFile(tmp / "dangling.json", 1 << 20);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->exists);
  ASSERT_TRUE(WriteUserFile(*d, "y"));
  EXPECT_EQ(testing::ReadFile(tmp / "made.json"), "y");
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling.json"));
}

TEST(UserFile, RefusesOddFiles) {
  TempDir tmp;
  // A plain blocking open of a FIFO without a writer would hang, so the refusal has to come
  // without waiting.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadUserFile(tmp / "fifo", 100));
  fs::create_directories(tmp / "dir");
  EXPECT_FALSE(ReadUserFile(tmp / "dir", 100));
  // One byte over the limit of 100.
  testing::WriteFile(tmp / "big", std::string(101, 'x'));
  EXPECT_FALSE(ReadUserFile(tmp / "big", 100));
  fs::create_symlink("loop", tmp / "loop");
  EXPECT_FALSE(ReadUserFile(tmp / "loop", 100));
}

}  // namespace userfile_test
}  // namespace velmor::base
