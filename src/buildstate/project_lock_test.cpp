#include "buildstate/project_lock.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::buildstate {
namespace project_lock_test {

using namespace std::chrono_literals;

// The name and its file are shared with other releases: the NUL must stay
// in, and every project must get a lock of its own.
TEST(LockProject, HoldsOneLockPerProjectUnderTheSharedName) {
  velmor::testing::TempDir dir;
  EXPECT_EQ(ProjectLockName("/home/dev/project"), std::string("project-build\0/home/dev/project", 31));

  auto held = LockProject(base::Context::Background(), dir.path(), "/home/dev/project");
  ASSERT_TRUE(held) << held.error().message();
  // printf 'project-build\0/home/dev/project' | sha256sum
  EXPECT_TRUE(std::filesystem::exists(
      dir / ".publication-locks/3bb211f142190b4e8d13c9f947983858c51cc430b35b18456edd5ad171ae30dc.lock"));

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto second = LockProject(ctx, dir.path(), "/home/dev/project");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrDeadlineExceeded())) << second.error().message();
  cancel();

  auto other = publock::TryAcquire(dir.path(), ProjectLockName("/home/dev/project-b"));
  EXPECT_TRUE(other) << other.error().message();

  ASSERT_TRUE(held->Close());
  EXPECT_TRUE(LockProject(base::Context::Background(), dir.path(), "/home/dev/project"));
}

}  // namespace project_lock_test
}  // namespace velmor::buildstate
