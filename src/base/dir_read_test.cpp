/*
 * Runs the directory listings against real temporary directories. The first test fills one past a
 * single kernel batch and probes the bound from both sides, then watches types and an early stop
 * through the visitor; the second covers links, missing paths and an empty directory.
 */
#include "base/dir_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/tempdir.h"

namespace velmor::base {
namespace {

using velmor::testing::TempDir;
using velmor::testing::WriteFile;

TEST(DirRead, ListsWithinTheBoundAndRefusesOneMore) {
  TempDir tmp;
  // More names than one read of the kernel's returns.
  for (int i = 0; i < 300; ++i) WriteFile(tmp / ("file-" + std::to_string(1000 + i)), "");
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/", (tmp / "link").c_str()), 0);

  // 300 files plus sub and link make 302 entries: a bound of 302 is just met, and 301 is one too
  // few.
  auto names = ReadDirNames(tmp.path(), 302);
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 302u);
  EXPECT_EQ(names->front(), "file-1000");
  EXPECT_EQ(names->back(), "sub");

  auto over = ReadDirNames(tmp.path(), 301);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrTooManyEntries()));
  EXPECT_EQ(over.error().message(), "read directory " + tmp.path() + ": more than 301 entries");

  // Types as the file system gives them, links not followed; an error of
  // the visitor ends the reading.
  UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, unsigned char> types;
  int visited = 0;
  auto st = ReadDirAt(fd.get(), tmp.path(), 1000, [&](const DirEntryView& e) -> Status {
    if (!e.name.starts_with("file-")) types[std::string(e.name)] = e.type;
    // The failure comes at the 302nd and last entry, so sub and link have been recorded by then,
    // whatever order the file system gives.
    if (++visited == 302) return Fail("enough");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  // A file system may report no type, so DT_UNKNOWN passes. count comes first because operator[]
  // would insert a missing name.
  if (types.count("sub") && types["sub"] != DT_UNKNOWN) {
    EXPECT_EQ(types["sub"], DT_DIR);
  }
  if (types.count("link") && types["link"] != DT_UNKNOWN) {
    EXPECT_EQ(types["link"], DT_LNK);
  }
}

TEST(DirRead, LinksAndMissingDirectoriesAreErrors) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  auto linked = ReadDirNames(tmp / "link", 10);
  ASSERT_FALSE(linked);
  // The target is a real directory, so this error shows that the link itself was refused.
  EXPECT_EQ(linked.error().message(), "open " + (tmp / "link") + ": not a directory");
  auto missing = ReadDirNames(tmp / "gone", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A bound of 0 still accepts an empty directory, since the end is reached before any entry is
  // counted.
  auto empty = ReadDirNames(tmp / "real", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace velmor::base
