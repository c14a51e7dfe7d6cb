#include "buildstate/state_dir.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::buildstate {
namespace state_dir_test {

namespace fs = std::filesystem;

// The default sits in the cache directory; a link in the existing part is
// resolved, the missing elements are kept as written, and nothing is made.
TEST(ResolveBuildStateDir, ResolvesTheExistingAncestorAndCreatesNothing) {
  velmor::testing::TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(real + "/real");
  fs::create_directory_symlink(real + "/real", real + "/link");

  auto env = base::Environment::FromEntries({"HOME=" + real, "XDG_CACHE_HOME=" + real + "/link/cache"});
  auto def = ResolveBuildStateDir("", env);
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(*def, real + "/real/cache/velmor/build-state");
  EXPECT_FALSE(fs::exists(real + "/real/cache"));

  auto set = ResolveBuildStateDir(real + "/link/a/../b", env);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, real + "/real/b");
}

}  // namespace state_dir_test
}  // namespace velmor::buildstate
