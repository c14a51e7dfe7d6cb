#include "watch/watch_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/environment.h"
#include "paths/paths.h"
#include "support/tempdir.h"

namespace velmor::watch {
namespace watch_env_test {

TEST(WatchEnvironment, ParsesLiteralAssignmentsOnly) {
  struct Case {
    std::string text;
    std::string err;
    watchEnvironment want;
  };
  const Case cases[] = {
      {"\n# c\n  VELMOR_PROFILE = work \r\nVELMOR_TOKEN=\nVELMOR_CONFIG_DIR=\"/x y\"\n", "",
       {{"VELMOR_PROFILE", "work"}, {"VELMOR_TOKEN", ""}, {"VELMOR_CONFIG_DIR", "/x y"}}},
      {"VELMOR_API_URL='$HOME'", "", {{"VELMOR_API_URL", "$HOME"}}},
      {"VELMOR_PROFILE", "invalid .velmor.env assignment on line 1", {}},
      {"\nexport VELMOR_TOKEN=x", "unsupported .velmor.env key on line 2", {}},
      {"HOME=/", "unsupported .velmor.env key on line 1", {}},
      {"VELMOR_TOKEN=a\nVELMOR_TOKEN=b", "duplicate .velmor.env key on line 2", {}},
      {"VELMOR_TOKEN=\"a", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN='", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN=a\rb", "invalid .velmor.env value on line 1", {}},
      {"VELMOR_API_URL=", "VELMOR_API_URL cannot be empty in .velmor.env", {}},
      {"VELMOR_CONFIG_DIR=rel", "VELMOR_CONFIG_DIR must be absolute in .velmor.env", {}},
      {std::string(65537, '#'), ".velmor.env exceeds 64 KiB", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = parseWatchEnvironment(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(WatchEnvironment, TakesOnlyTheUsersOwnRegularFileFromTheNearestAncestor) {
  testing::TempDir d;
  const std::string top = paths::ResolveLinks(d.path()).value();
  ASSERT_EQ(::system(("mkdir -p '" + top + "/a/b/c'").c_str()), 0);
  EXPECT_TRUE(directoryWatchEnvironment(top + "/a/b/c")->empty());
  testing::WriteFile(top + "/a/.velmor.env", "VELMOR_PROFILE=outer\n");
  EXPECT_EQ(directoryWatchEnvironment(top + "/a/b/c")->at("VELMOR_PROFILE"), "outer");
  testing::WriteFile(top + "/a/b/.velmor.env", "VELMOR_PROFILE=inner\n");
  EXPECT_EQ(directoryWatchEnvironment(top + "/a/b/c")->at("VELMOR_PROFILE"), "inner");

  const std::string refused = "invalid .velmor.env: expected a regular file of at most 64 KiB";
  auto refusedAt = [&](const std::string& why) {
    SCOPED_TRACE(why);
    auto got = directoryWatchEnvironment(top + "/a/b/c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), refused);
  };
  ASSERT_EQ(::mkdir((top + "/a/b/c/.velmor.env").c_str(), 0700), 0);
  refusedAt("a directory");
  ASSERT_EQ(::rmdir((top + "/a/b/c/.velmor.env").c_str()), 0);
  ASSERT_EQ(::symlink((top + "/a/.velmor.env").c_str(), (top + "/a/b/c/.velmor.env").c_str()), 0);
  refusedAt("a link");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  ASSERT_EQ(::mkfifo((top + "/a/b/c/.velmor.env").c_str(), 0600), 0);
  refusedAt("a FIFO, without waiting for a writer");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  testing::WriteFile(top + "/a/b/c/.velmor.env", "VELMOR_PROFILE=x\n", 0602);
  refusedAt("writable by others");
  ASSERT_EQ(::unlink((top + "/a/b/c/.velmor.env").c_str()), 0);
  testing::WriteFile(top + "/a/b/c/.velmor.env", std::string(65537, '#'), 0600);
  refusedAt("too large");
}

TEST(WatchEnvironment, ACheckoutsFileWinsOverTheInheritedEnvironment) {
  testing::TempDir d;
  const std::string checkout = paths::ResolveLinks(d.path()).value();
  const auto inherited = base::Environment::FromEntries(
      {"HOME=/home/u", "VELMOR_CONFIG_DIR=/inherited", "VELMOR_TOKEN=inherited", "VELMOR_API_URL=https://a.example"});
  auto routed = [&] {
    auto file = directoryWatchEnvironment(checkout);
    EXPECT_TRUE(file) << file.error().message();
    return inherited.Overlay(file ? *file : watchEnvironment{});
  };
  // Without a file the inherited values stand.
  EXPECT_EQ(paths::ConfigRoot(routed()).value(), "/inherited");

  testing::WriteFile(checkout + "/.velmor.env", "VELMOR_CONFIG_DIR=/routed/config\nVELMOR_TOKEN=\n");
  const base::Environment env = routed();
  // The configuration root follows the file, like every other key in it.
  EXPECT_EQ(paths::ConfigRoot(env).value(), "/routed/config");
  // An empty value in the file clears the inherited one.
  EXPECT_EQ(env.Lookup("VELMOR_TOKEN"), "");
  // Keys the file leaves out are inherited.
  EXPECT_EQ(env.Get("VELMOR_API_URL"), "https://a.example");
}

}  // namespace watch_env_test
}  // namespace velmor::watch
