/*
 * Builds a tree with read-only and unreadable directories and links leading out of it, removes it,
 * then checks that the link targets survived and that a second removal reports a missing name.
 */
#include "base/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/tempdir.h"

namespace velmor::base {
namespace remove_tree_test {

using velmor::testing::TempDir;
using velmor::testing::WriteFile;
namespace fs = std::filesystem;

// Links inside the tree go as links, whatever they point at; directories
// without write or read permission are emptied all the same.
TEST(RemoveTreeAt, RemovesEverythingBelowAndFollowsNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "outside/keep");
  WriteFile(tmp / "outside/keep/file", "kept");
  fs::create_directories(tmp / "tree/ro/deep");
  fs::create_directories(tmp / "tree/sealed");
  WriteFile(tmp / "tree/ro/deep/f", "x", 0444);
  WriteFile(tmp / "tree/sealed/f", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree/abs");
  fs::create_directory_symlink("../../outside/keep", tmp / "tree/ro/rel");
  // Modes drop only after the contents exist: an unprivileged user could not create f or rel once
  // write permission is gone.
  ASSERT_EQ(::chmod((tmp / "tree/ro/deep").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((tmp / "tree/ro").c_str(), 0555), 0);
  // Mode 0 makes the open fail with EACCES for an unprivileged user, which exercises the
  // chmod-and-reopen path.
  ASSERT_EQ(::chmod((tmp / "tree/sealed").c_str(), 0), 0);
  fs::create_directory_symlink("outside", tmp / "link");

  auto dir = Open(tmp.path(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RemoveTreeAt(dir->get(), "link"));
  ASSERT_TRUE(RemoveTreeAt(dir->get(), "tree"));
  // symlink_status looks at the name itself, so a leftover link with a dead target would still
  // count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "outside/keep/file"), "kept");

  auto missing = RemoveTreeAt(dir->get(), "tree");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace remove_tree_test
}  // namespace velmor::base
