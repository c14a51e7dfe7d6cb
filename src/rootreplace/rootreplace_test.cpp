/*
 * Runs the moves on real temporary directories and checks step order, resulting contents and
 * refusals. The hooks append each step's name to the shared log steps, and FailAt also fails the
 * step whose position equals fail_at. HookGuard empties the log and installs a hook, then removes
 * it at the end of its scope, so a log covers one guarded block.
 */
#include "rootreplace/rootreplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rootreplace/failpoint.h"
#include "support/tempdir.h"

namespace velmor::rootreplace {
namespace rootreplace_test {

using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

std::vector<std::string> steps;
base::Status Record(std::string_view step) {
  steps.emplace_back(step);
  return base::Ok();
}
int fail_at = -1;
base::Status FailAt(std::string_view step) {
  steps.emplace_back(step);
  // The step is logged before the comparison, so positions start at 1 and the idle value -1
  // matches none.
  if (static_cast<int>(steps.size()) == fail_at) return base::Fail(base::Error::Errno(step, EIO));
  return base::Ok();
}

struct HookGuard {
  explicit HookGuard(FailpointHook h) {
    steps.clear();
    failpoint_hook = h;
  }
  ~HookGuard() { failpoint_hook = nullptr; }
};

TEST(RootReplace, MutableReplacesAndFlushesOneSharedDirectoryOnce) {
  TempDir tmp;
  WriteFile(tmp / "d/.tmp-1", "new");
  auto root = base::ConfinedRoot::Open(tmp.path());
  ASSERT_TRUE(root);
  {
    HookGuard g(Record);
    ASSERT_TRUE(Mutable(*root, "d/.tmp-1", "d/target"));
    EXPECT_EQ(steps, (std::vector<std::string>{"fsync", "rename", "fsync-dir"}));
  }
  EXPECT_EQ(ReadFile(tmp / "d/target"), "new");
  WriteFile(tmp / "t2", "newer");
  {
    HookGuard g(Record);
    ASSERT_TRUE(Mutable(*root, "t2", "d/target"));
    // The names have different parents, "." and "d", so each directory gets its own flush.
    EXPECT_EQ(steps, (std::vector<std::string>{"fsync", "rename", "fsync-dir", "fsync-dir"}));
  }
  EXPECT_EQ(ReadFile(tmp / "d/target"), "newer");
  EXPECT_FALSE(std::filesystem::exists(tmp / "t2"));
}

TEST(RootReplace, ImmutableNeverReplacesAndLeavesOnlyTheTarget) {
  TempDir tmp;
  WriteFile(tmp / "d/existing", "old", 0640);
  WriteFile(tmp / "d/.tmp-a", "new");
  auto root = base::ConfinedRoot::Open(tmp.path());
  ASSERT_TRUE(root);
  auto st = Immutable(*root, "d/.tmp-a", "d/existing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsExist(st.error()));
  EXPECT_EQ(ReadFile(tmp / "d/existing"), "old");
  struct stat s;
  ASSERT_EQ(::stat((tmp / "d/existing").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0640u);

  // The refused attempt stopped at the link, so the temporary file is still there to be used
  // again.
  ASSERT_TRUE(Immutable(*root, "d/.tmp-a", "d/fresh"));
  EXPECT_EQ(ReadFile(tmp / "d/fresh"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp / "d/.tmp-a"));
}

TEST(RootReplace, AFailedStepIsReportedAndLeavesTheTargetWhole) {
  // Fail each durable step in turn: an error every time; the target holds
  // the old or the whole new content.
  for (int n = 1; n <= 5; n++) {
    SCOPED_TRACE(n);
    TempDir tmp;
    WriteFile(tmp / "target", "old");
    WriteFile(tmp / "tmp", "new");
    auto root = base::ConfinedRoot::Open(tmp.path());
    ASSERT_TRUE(root);
    fail_at = n;
    HookGuard g(FailAt);
    auto st = Mutable(*root, "tmp", "target");
    // With both names in the root, Mutable has three steps: fsync, rename and fsync-dir. For n = 3
    // the rename is already done, so an error is returned although the target holds "new"; 4 and 5
    // are never reached and the call succeeds.
    if (n <= 3) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Errno(), EIO);
    } else {
      ASSERT_TRUE(st);
    }
    std::string now = ReadFile(tmp / "target");
    EXPECT_TRUE(now == "old" || now == "new");
  }
  fail_at = -1;
}

TEST(RootReplace, NamesStayConfined) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "root");
  WriteFile(tmp / "root/tmp", "x");
  // The link leads out of the root to its parent, so following "up/escaped" would create the same
  // outside file as "../escaped".
  std::filesystem::create_directory_symlink(tmp.path(), tmp / "root/up");
  auto root = base::ConfinedRoot::Open(tmp / "root");
  ASSERT_TRUE(root);
  EXPECT_FALSE(Mutable(*root, "tmp", "../escaped"));
  EXPECT_FALSE(Immutable(*root, "tmp", "up/escaped"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "escaped"));
}

}  // namespace rootreplace_test
}  // namespace velmor::rootreplace
