/*
 * Exercises the file helpers against a real file system and judges them by what is left on disk:
 * contents, modes, directory listings and error messages. Plain tests cover atomic replacement,
 * directory creation, bounded reads and descriptor ownership, mostly inside a temporary directory
 * of their own. The confined-root tests are parameterized: a fixture builds a tree with links
 * leading inside and outside the root, and each body runs once with openat2 preferred and once
 * with the component walk forced. That choice is a process-wide switch, so the fixture sets it
 * before a root is used and clears it afterwards.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/tempdir.h"

namespace velmor::base {
namespace {

using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// Dot files are kept, because the temporary names used here begin with "." and a leftover must
// show up in the list. Sorting is needed since readdir promises no order. A directory that cannot
// be opened gives the same empty list as an empty one, so callers compare against the exact names
// they expect.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// setuid, setgid and sticky along with the permission bits. If lstat fails the test goes on with
// the zeroed struct and gets 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesWholeWithExactMode) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  // The old content is far longer than the new three bytes, so writing in place without truncating
  // would leave a visible tail.
  WriteFile(path, std::string(10000, 'o'), 0644);
  // With this umask, open alone would create the file as 0640 & ~077 = 0600. Only the fchmod in
  // WriteFileAtomic brings back the group read bit.
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0640, .sync_file = true, .sync_dir = true}));
  ::umask(old_umask);
  EXPECT_EQ(velmor::testing::ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);  // the umask does not narrow it
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"state.json"});

  // Default mode, then the mode of the file replaced when asked.
  ASSERT_TRUE(WriteFileAtomic(path, "x"));
  EXPECT_EQ(ModeOf(path), 0600u);
  // 0604 differs from the default 0600, so the next write can only arrive at it by copying the
  // mode of the existing file.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "y", {.preserve_existing_mode = true}));
  EXPECT_EQ(ModeOf(path), 0604u);
  // There is no file to take a mode from: the stat inside fails and the mode option applies.
  ASSERT_TRUE(WriteFileAtomic(tmp / "fresh", "z", {.mode = 0600, .preserve_existing_mode = true}));
  EXPECT_EQ(ModeOf(tmp / "fresh"), 0600u);
}

TEST(WriteFileAtomic, CreatesDirectoryOnlyWhenAsked) {
  TempDir tmp;
  const std::string path = tmp / "a/b/config.json";
  // The temporary file goes into the target's directory, so its open fails with ENOENT. Only
  // EEXIST leads to another attempt with a new suffix.
  auto r = WriteFileAtomic(path, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();

  ASSERT_TRUE(WriteFileAtomic(path, "{}", {.create_dir = true, .temp_prefix = ".config-"}));
  EXPECT_EQ(velmor::testing::ReadFile(path), "{}");
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0700u);
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
  TempDir tmp;
  // A non-empty directory in the way: the temporary file is written, the
  // rename fails.
  WriteFile(tmp / "target/keep", "k");
  // A regular file cannot be renamed over a directory, so the failure comes at the last step,
  // after the temporary file was written and closed. This checks that the cleanup covers that late
  // stage too.
  auto r = WriteFileAtomic(tmp / "target", "data", {.temp_prefix = ".config-"});
  ASSERT_FALSE(r);
  // Only the front of the temporary name is compared, as a random hex suffix follows the prefix.
  EXPECT_NE(r.error().message().find("rename " + tmp.path() + "/.config-"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "target/keep"), "k");
}

TEST(WriteFileAtomic, SwapInReplacesLikeARename) {
  TempDir tmp;
  const AtomicWriteOptions swap{.mode = 0600, .temp_prefix = ".t-", .swap_in = true};
  // Nothing to replace, then a file, then a link: each ends as the new
  // file alone, the link's target untouched.
  ASSERT_TRUE(WriteFileAtomic(tmp / "rec", "one", swap));
  // The first write finds nothing at the path and falls back to a rename; this one finds a regular
  // file and may exchange. Where the file system cannot exchange, it renames as well, so the
  // expectations hold either way.
  ASSERT_TRUE(WriteFileAtomic(tmp / "rec", "two", swap));
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "rec"), "two");
  EXPECT_EQ(ModeOf(tmp / "rec"), 0600u);
  WriteFile(tmp / "elsewhere", "untouched");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp / "link", "new", swap));
  EXPECT_TRUE(S_ISREG(Lstat(tmp / "link")->st_mode));
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "elsewhere"), "untouched");
  EXPECT_EQ(List(tmp.path()), (std::vector<std::string>{"elsewhere", "link", "rec"}));

  // A directory in the way is never swapped out of its place.
  WriteFile(tmp / "dir/keep", "k");
  // SwapIn declines anything lstat does not call a regular file, and the rename it falls back to
  // then fails on the directory.
  ASSERT_FALSE(WriteFileAtomic(tmp / "dir", "data", swap));
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "dir/keep"), "k");
  EXPECT_EQ(List(tmp.path()), (std::vector<std::string>{"dir", "elsewhere", "link", "rec"}));
}

TEST(WriteFileAtomic, ReplacesSymlinkNotItsTarget) {
  TempDir tmp;
  WriteFile(tmp / "elsewhere", "untouched");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp / "link", "new"));
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "elsewhere"), "untouched");
  EXPECT_TRUE(S_ISREG(Lstat(tmp / "link")->st_mode));
}

TEST(MkdirAll, NestedExistingAndBlocked) {
  TempDir tmp;
  // The trailing slash is trimmed before the parent is worked out, so the recursion goes from z to
  // y to x and stops at the existing temporary directory.
  ASSERT_TRUE(MkdirAll(tmp / "x/y/z/", 0700));
  EXPECT_EQ(ModeOf(tmp / "x/y/z"), 0700u);
  EXPECT_TRUE(MkdirAll(tmp / "x/y", 0700));
  WriteFile(tmp / "file", "");
  auto r = MkdirAll(tmp / "file/sub", 0700);
  ASSERT_FALSE(r);
  // The message names "file", not "file/sub": the recursion into the parent meets the regular
  // file, and its error is passed up unchanged.
  EXPECT_EQ(r.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(ReadFileBounded, LimitsAndSymlinks) {
  TempDir tmp;
  WriteFile(tmp / "f", "12345");
  ASSERT_EQ(::symlink("f", (tmp / "link").c_str()), 0);

  EXPECT_EQ(ReadFileBounded(tmp / "f", 5).value_or("?"), "12345");
  // Five bytes with limit 4: the first read asks for limit + 1 = 5 bytes, gets 5, and 5 > 4 is the
  // error. With limit 5 above, the same five bytes fit and a further one-byte read finds the end.
  auto big = ReadFileBounded(tmp / "f", 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge()));
  EXPECT_EQ(big.error().message(), "read " + (tmp / "f") + ": file too large");
  EXPECT_EQ(base::ReadFile(tmp / "link").value_or("?"), "12345");

  auto refused = ReadFileBounded(tmp / "link", 100, /*nofollow=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Errno(), ELOOP);
  EXPECT_FALSE(OpenNoFollow(tmp / "link", O_RDONLY));
  EXPECT_TRUE(OpenNoFollow(tmp / "f", O_RDONLY));

  auto missing = ReadFile(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "none") + ": no such file or directory");
}

// What sits at the path of a file others may touch: each is refused at
// once, without waiting for a writer or reading past the bound.
TEST(ReadRegularFile, RefusesWhatIsNotAPlainFileWithoutWaiting) {
  TempDir tmp;
  WriteFile(tmp / "f", "12345");
  ASSERT_EQ(::symlink("f", (tmp / "link").c_str()), 0);
  // Nothing ever opens this FIFO for writing, so an open without O_NONBLOCK would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);

  EXPECT_EQ(ReadRegularFile(tmp / "f", 5).value_or("?"), "12345");
  auto big = ReadRegularFile(tmp / "f", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + (tmp / "f") + ": file too large");
  EXPECT_TRUE(big.error().Is(ErrTooLarge()));

  auto link = ReadRegularFile(tmp / "link", 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Errno(), ELOOP);

  // Both can be opened for reading; it is the fstat on the open descriptor that turns them away.
  for (const char* name : {"fifo", "dir"}) {
    auto r = ReadRegularFile(tmp / name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrNotRegular())) << name;
    EXPECT_EQ(r.error().message(), (tmp / name) + " is not a regular file");
  }
  // The error must be ErrNotRegular, not ErrTooLarge: the device is rejected by type before a byte
  // is read.
  auto device = ReadRegularFile("/dev/zero", 100);
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().Is(ErrNotRegular()));

  auto missing = ReadRegularFile(tmp / "none", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ReadAll, StopsJustPastLimitOnEndlessSource) {
  auto fd = Open("/dev/zero", O_RDONLY);
  ASSERT_TRUE(fd);
  // A device skips the path that sizes the string from fstat and goes through the 65536-byte
  // buffer. When reads fill it, 16 of them reach the limit of 1048576; the next asks for a single
  // byte, and 1048577 is too large.
  auto r = ReadAll(fd->get(), 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge()));
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(b.Close());
  EXPECT_FALSE(b.valid());
  // The raw number was kept to ask the kernel directly: fcntl fails because the descriptor is
  // closed. This relies on nothing reusing the number in between.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  // A second Close finds -1 and succeeds without a system call, so it cannot close a descriptor
  // that has since taken the same number.
  EXPECT_TRUE(b.Close());
}

// Layout: <tmp>/root/{a/file, in -> a/file, out -> <tmp>/outside,
// relout -> ../outside/secret}, <tmp>/outside/secret, <tmp>/rootlink -> root.
class ConfinedRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::ForceConfinedWalkForTesting(GetParam());
    WriteFile(tmp_ / "root/a/file", "inside");
    WriteFile(tmp_ / "outside/secret", "secret");
    ASSERT_EQ(::symlink("a/file", (tmp_ / "root/in").c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (tmp_ / "root/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (tmp_ / "root/relout").c_str()), 0);
    ASSERT_EQ(::symlink("root", (tmp_ / "rootlink").c_str()), 0);
  }
  // Without the reset, later tests in the same process would go on using the walk.
  void TearDown() override { internal::ForceConfinedWalkForTesting(false); }
  // False means only that the walk is not forced. OpenConfined still falls back to it on ENOSYS or
  // EPERM, so the expectations for that case need a kernel and sandbox that allow openat2.
  bool walking() const { return GetParam(); }

  TempDir tmp_;
};

TEST_P(ConfinedRootTest, OpensInsideAndRefusesEscapes) {
  // The root itself may be reached through a link.
  auto root = ConfinedRoot::Open(tmp_ / "rootlink");
  ASSERT_TRUE(root) << root.error().message();

  // The walk resolves these lexically: in "a/../a/file" the ".." pops the first "a", and in
  // "./a//file" the "." and the empty component are dropped.
  for (const char* rel : {"a/file", "a/../a/file", "./a//file"}) {
    auto fd = root->OpenFile(rel, O_RDONLY);
    ASSERT_TRUE(fd) << rel << ": " << fd.error().message();
    EXPECT_EQ(ReadAll(fd->get()).value_or("?"), "inside");
  }
  // A mode given along with flags that create nothing is ignored, as
  // open(2) does.
  for (int flags : {O_RDONLY, O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    // openat2 rejects a mode when nothing is created, so OpenBeneath must leave it out. The
    // O_DIRECTORY cases matter because O_TMPFILE contains that bit, and a loose bit test would
    // mistake them for creation.
    auto dir = root->OpenFile("a", flags, 0700);
    EXPECT_TRUE(dir) << flags << ": " << dir.error().message();
  }

  // In "a/../../outside/secret" the first ".." cancels "a" and the second has nothing left to pop,
  // which is the escape. An absolute path counts as one too.
  for (const char* rel : {"../outside/secret", "a/../../outside/secret", "/etc/passwd"}) {
    auto fd = root->OpenFile(rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error().message(), fmt::format("openat {}: path escapes from parent", rel));
  }
  // Links leading out fail whichever way the root is walked.
  for (const char* rel : {"out/secret", "relout"}) {
    auto fd = root->OpenFile(rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    // The walk never learns where a link leads. It fails on the link itself through O_NOFOLLOW, so
    // its error is an ordinary openat one without the escape text.
    if (!walking()) {
      EXPECT_EQ(fd.error().message(), fmt::format("openat {}: path escapes from parent", rel));
    }
  }
  // A link that stays inside is followed, except by the walk that never
  // follows links.
  auto in = root->OpenFile("in", O_RDONLY);
  if (walking()) {
    EXPECT_FALSE(in);
  } else {
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(ReadAll(in->get()).value_or("?"), "inside");
  }
  EXPECT_TRUE(root->Close());
}

TEST_P(ConfinedRootTest, LinksRenamesUnlinksListsAndChmodsWithoutFollowing) {
  auto root = ConfinedRoot::Open(tmp_ / "root");
  ASSERT_TRUE(root);
  // Link: never replaces, never lands outside.
  ASSERT_TRUE(root->Link("a/file", "a/hard"));
  EXPECT_EQ(velmor::testing::ReadFile(tmp_ / "root/a/hard"), "inside");
  auto exists = root->Link("a/file", "a/hard");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsExist(exists.error()));
  EXPECT_FALSE(root->Link("a/file", "out/planted"));
  EXPECT_FALSE(root->Link("a/file", "../outside/planted"));
  // Acting on a final link touches the link, not its target.
  ASSERT_TRUE(root->Link("relout", "a/linkcopy"));
  struct stat st;
  ASSERT_EQ(::lstat((tmp_ / "root/a/linkcopy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_TRUE(root->Rename("a/hard", "a/moved"));
  // Both names are hard links to one inode, and a plain rename between such names succeeds without
  // doing anything. The flag is what makes this an EEXIST error.
  auto noreplace = root->Rename("a/moved", "a/file", RENAME_NOREPLACE);
  ASSERT_FALSE(noreplace);
  EXPECT_TRUE(IsExist(noreplace.error()));
  EXPECT_FALSE(root->Rename("a/moved", "out/moved"));

  auto names = root->ReadDir("a");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "linkcopy", "moved"}));
  EXPECT_FALSE(root->ReadDir("out"));
  EXPECT_TRUE(root->SyncDir("."));
  EXPECT_TRUE(root->SyncDir("a"));

  auto chlink = root->ChmodNoFollow("relout", 0644);
  ASSERT_FALSE(chlink);
  EXPECT_EQ(ModeOf(tmp_ / "outside/secret"), 0600u);
  // a/moved shares its inode with a/file, so this makes a/file read-only as well.
  ASSERT_TRUE(root->ChmodNoFollow("a/moved", 0444));
  EXPECT_EQ(ModeOf(tmp_ / "root/a/moved"), 0444u);

  ASSERT_TRUE(root->Unlink("out"));  // the link goes, its target stays
  EXPECT_EQ(List(tmp_ / "outside"), std::vector<std::string>{"secret"});
  ASSERT_TRUE(root->Unlink("a/moved"));
  // OpenParent refuses a last component of ".." with EINVAL before any unlink is tried.
  EXPECT_FALSE(root->Unlink("a/.."));
  ASSERT_TRUE(root->Mkdir("a/d", 0700));
  ASSERT_TRUE(root->Rmdir("a/d"));
}

TEST_P(ConfinedRootTest, CreatesMakesDirectoriesAndStats) {
  auto root = ConfinedRoot::Open(tmp_ / "root");
  ASSERT_TRUE(root);
  auto fd = root->OpenFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "n"));
  EXPECT_EQ(velmor::testing::ReadFile(tmp_ / "root/a/new"), "n");
  EXPECT_FALSE(root->OpenFile("out/planted", O_WRONLY | O_CREAT, 0600));
  EXPECT_EQ(List(tmp_ / "outside"), std::vector<std::string>{"secret"});

  // The trailing slash has to be trimmed first: otherwise the last component would be empty and
  // reported as already existing.
  ASSERT_TRUE(root->Mkdir("a/sub/", 0700));
  EXPECT_EQ(ModeOf(tmp_ / "root/a/sub"), 0700u);
  auto again = root->Mkdir("a/sub", 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  // Each is stopped while handling the parent: ".." climbs out, "/evil" has an empty parent, and
  // "out" is a link leading outside.
  for (const char* rel : {"../evil", "/evil", "out/evil"}) EXPECT_FALSE(root->Mkdir(rel, 0700)) << rel;
  EXPECT_EQ(List(tmp_ / "outside"), std::vector<std::string>{"secret"});

  auto link = root->Stat("out");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto dir = root->Stat("a");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  auto missing = root->Stat("a/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(root->Stat("../outside"));

  // A root on a directory below, reached confined; a link is not one.
  auto sub = root->OpenDir("a");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->path(), tmp_ / "root/a");
  auto in_sub = sub->OpenFile("file", O_RDONLY);
  ASSERT_TRUE(in_sub);
  EXPECT_EQ(ReadAll(in_sub->get()).value_or("?"), "inside");
  // Three separate refusals: a final link, a climb above the root, and a regular file where
  // O_DIRECTORY demands a directory.
  for (const char* rel : {"out", "../outside", "a/file"}) EXPECT_FALSE(root->OpenDir(rel)) << rel;
}

// The generator turns the parameter into a readable suffix, so a failure shows which way of
// resolving paths was in use.
INSTANTIATE_TEST_SUITE_P(Resolve, ConfinedRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace velmor::base
