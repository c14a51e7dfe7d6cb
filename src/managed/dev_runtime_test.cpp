/*
 * Covers the conditions for a development runtime, the path a release resolves to, the choice of
 * runtime home and the staging of development builds. Environments are built by hand, so the
 * variables of the shell running the tests do not decide a result. The runtime home and staging
 * tests work on real files in a temporary directory, and their later steps use what earlier ones
 * left there.
 */
#include "managed/dev_runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "managed/dev_runtime_build_values.h"
#include "managed/runtime_home.h"
#include "managed/store.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace dev_runtime_test {

const base::Environment kDevEnv = base::Environment().With("VELMOR_DEV_CLI", "1");

// The argument is everything after the host, so a port can be given along with the path.
std::string Tunnel(std::string rest) { return "https://review" + std::string(dev_runtime_build::kDevTunnelSuffix) + rest; }

TEST(DevelopmentRuntime, QualifiesOnlyADevBuildOnLocalDevAgainstATunnelOrLoopbackAPI) {
  struct Case {
    std::string api;
    bool want;
  };
  const Case cases[] = {
      {Tunnel("/api"), true},
      {Tunnel(":8443/api"), true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.9.9.9/api", true},
      {"http://[::1]:9000/api", true},
      {Tunnel("/api/"), false},
      {Tunnel("/"), false},
      {Tunnel("/api?x=1"), false},
      {Tunnel("/api#top"), false},
      {"https://user@review" + std::string(dev_runtime_build::kDevTunnelSuffix) + "/api", false},
      {"http://localhost:8080/api", false},
      {"https://127.0.0.1/api", false},
      {"http://10.0.0.1/api", false},
      {"http://review" + std::string(dev_runtime_build::kDevTunnelSuffix) + "/api", false},
      {"https://review.example.com/api", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevelopmentRuntimeFor(kDevEnv, "dev", c.api, "local-dev"), c.want) << c.api;
  }
  // This URL qualifies, as the table shows, so each refusal below is due to the one condition it
  // spoils.
  const std::string api = Tunnel("/api");
  EXPECT_FALSE(DevelopmentRuntimeFor(kDevEnv, "2026.1.15.1", api, "local-dev")) << "a release build";
  EXPECT_FALSE(DevelopmentRuntimeFor(kDevEnv, "dev", api, "default")) << "another profile";
  // The variable must be exactly "1"; other spellings of yes do not count.
  EXPECT_FALSE(DevelopmentRuntimeFor(base::Environment().With("VELMOR_DEV_CLI", "true"), "dev", api, "local-dev"));
  EXPECT_FALSE(DevelopmentRuntimeFor(base::Environment(), "dev", api, "local-dev"));
}

TEST(TaskBinary, NamesTheReleaseUnderTheTaskHomeAndRefusesReleasesThatAreNoVersion) {
  Task t = NewTask();
  t.runtime_home = "/srv/rt";
  t.release = "2026.1.15.1";
  auto exe = TaskBinary(t, base::Environment());
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, "/srv/rt/.local/share/velmor/versions/2026.1.15.1/velmor");

  // Besides the path tricks, the list holds near misses: a month with a leading zero, a prerelease
  // suffix, and "dev/..", which shows that "dev" is compared whole and not as a prefix.
  for (const char* bad : {"../../../bin", "2026.1.15.1/../../x", "2026.01.15.1", "2026.1.15.1-beta.1", "latest",
                          "/etc", "dev/.."}) {
    t.release = bad;
    auto refused = TaskBinary(t, base::Environment());
    ASSERT_FALSE(refused) << bad;
    // The exact error shows that the release check refused, not a later step such as finding the
    // runtime home.
    EXPECT_TRUE(refused.error().Is(ErrInvalidRecord())) << bad << ": " << refused.error().message();
  }
  // Without VELMOR_DEV_CLI no build has a development runtime, and a
  // development task is refused.
  t.release = "dev";
  auto dev = TaskBinary(t, base::Environment());
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().message().starts_with("local development tasks require the dev CLI"));
}

TEST(RuntimeHome, RecordedHomeWinsAndTheVariableMustBeAnAbsoluteDirectory) {
  testing::TempDir tmp;
  Task t = NewTask();
  const auto relative = base::Environment().With("VELMOR_RUNTIME_HOME", "rt");
  auto refused = ManagedRuntimeHome(relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "VELMOR_RUNTIME_HOME must be absolute");
  // A task made earlier keeps its recorded home whatever the variable says.
  t.runtime_home = tmp / "old";
  // The relative variable was refused just above, so success here means it was not consulted.
  EXPECT_EQ(TaskRuntimeHome(t, relative).value(), tmp / "old");
  t.runtime_home = "old";
  EXPECT_EQ(TaskRuntimeHome(t, base::Environment()).error().message(), "task runtime root must be absolute");

  // With no recorded home the variable decides.
  t.runtime_home.clear();
  // The doubled slash, the "." element and the trailing slash must all be cleaned away, and the
  // directory is created on the way.
  auto made = TaskRuntimeHome(t, base::Environment().With("VELMOR_RUNTIME_HOME", tmp.path() + "//a/./b/"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, tmp / "a/b");
  struct stat st{};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link points at a real directory, made as the parent of a/b above, so the refusal is about
  // the link itself and not a missing target.
  std::filesystem::create_symlink(tmp / "a", tmp / "link");
  auto link = ManagedRuntimeHome(base::Environment().With("VELMOR_RUNTIME_HOME", tmp / "link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "runtime root must be a regular directory");
}

TEST(StageDevelopmentBinary, OneCopyPerBuildLeftInPlaceWhenUnchanged) {
  testing::TempDir tmp;
  const std::string src = tmp / "velmor";
  testing::WriteFile(src, "build one");
  auto first = StageDevelopmentBinary(src, tmp / "store");
  ASSERT_TRUE(first) << first.error().message();
  auto before = base::Stat(*first).value();
  EXPECT_EQ((before.st_mode & 0777), 0700u);
  EXPECT_EQ(base::ReadFile(*first).value(), "build one");
  EXPECT_EQ(StageDevelopmentBinary(src, tmp / "store").value(), *first);
  // An atomic rewrite renames a new file into place, which would give another inode even with
  // equal contents. The same inode therefore shows that nothing was written.
  EXPECT_EQ(base::Stat(*first).value().st_ino, before.st_ino) << "an identical copy is not rewritten";

  // Same path and base name but new contents, so the digest directory is what tells the two copies
  // apart.
  testing::WriteFile(src, "build two");
  auto second = StageDevelopmentBinary(src, tmp / "store");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(base::ReadFile(*first).value(), "build one") << "a rebuild leaves the copy a hook runs";
  // A copy that differs from its build is replaced, and nothing temporary
  // stays beside it.
  testing::WriteFile(*first, "tampered");
  // Restoring the first contents restores the first digest, which leads staging back to the
  // altered copy.
  testing::WriteFile(src, "build one");
  EXPECT_EQ(StageDevelopmentBinary(src, tmp / "store").value(), *first);
  EXPECT_EQ(base::ReadFile(*first).value(), "build one");
  // The iterator lists dot files too, so a leftover temporary file with the .velmor- prefix would
  // raise the count above one.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(*first).parent_path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace dev_runtime_test
}  // namespace velmor::managed
