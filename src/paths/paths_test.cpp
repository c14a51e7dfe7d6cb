/*
 * Checks the directory lookups and the lexical path clean-up against environments built from maps,
 * so the variables of the process running the tests do not decide the results. dataDir receives
 * the system name and the home lookup as arguments, which lets one host walk the darwin, windows
 * and linux branches. The wrappers ConfigDir, CacheDir and DataDir are then tested through HOME in
 * the environment.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>


namespace velmor::paths {
namespace {

base::Environment MapEnv(const std::map<std::string, std::string>& m) { return base::Environment().Overlay(m); }

// The lambda copies h, so the lookup stays valid after Home has returned.
HomeLookup Home(std::string h) {
  return [h] { return base::Result<std::string>(h); };
}

// Used to show either that a branch never asks for the home directory or how a failed lookup is
// reported.
base::Result<std::string> NoHome() { return base::Fail("$HOME is not defined"); }

TEST(DataDir, Branches) {
  struct Case {
    const char* name;
    std::string goos;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Values are trimmed first, so one made only of blanks counts as unset. In "/x//y/../z/" the
  // doubled slash goes and ".." cancels y, which leaves /x/z before "velmor" is added.
  const std::vector<Case> cases = {
      {"darwin", "darwin", {}, "/h/Library/Application Support/Velmor"},
      {"windows local app data", "windows", {{"LOCALAPPDATA", " /l/app "}}, "/l/app/Velmor"},
      {"windows fallback", "windows", {{"LOCALAPPDATA", "  "}}, "/h/AppData/Local/Velmor"},
      {"linux xdg", "linux", {{"XDG_DATA_HOME", "/x"}}, "/x/velmor"},
      {"linux xdg cleaned", "linux", {{"XDG_DATA_HOME", "/x//y/../z/"}}, "/x/z/velmor"},
      {"linux home", "linux", {}, "/h/.local/share/velmor"},
      {"blank override is unset", "linux", {{"VELMOR_DATA_DIR", " \t"}}, "/h/.local/share/velmor"},
      {"absolute override", "darwin", {{"VELMOR_DATA_DIR", " /d/./e/../f/ "}}, "/d/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dataDir(c.goos, MapEnv(c.env), Home("/h"));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(DataDir, RelativeOverrideResolvesAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // After trimming, "data/.." cancels out and leaves "store" under the working directory. Success
  // with NoHome shows that the override is used before the home lookup can fail.
  auto d = dataDir("linux", MapEnv({{"VELMOR_DATA_DIR", "  data/../store  "}}), NoHome);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, Join({cwd, "store"}));
}

TEST(DataDir, HomeIsLookedUpFirstOnEverySystem) {
  // LOCALAPPDATA or XDG_DATA_HOME alone could name the directory, yet a failed home lookup must
  // still end the call.
  for (const auto& [goos, env] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"windows", {{"LOCALAPPDATA", "/l"}}}, {"linux", {{"XDG_DATA_HOME", "/x"}}}, {"darwin", {}}}) {
    auto d = dataDir(goos, MapEnv(env), NoHome);
    ASSERT_FALSE(d) << goos;
    EXPECT_EQ(d.error().message(), "locate home directory: $HOME is not defined");
  }
}

TEST(UserDirs, XdgAndHome) {
  const auto env = MapEnv({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xc"}});
  EXPECT_EQ(ConfigDir(env).value(), "/xc/velmor");
  EXPECT_EQ(CacheDir(env).value(), "/home/u/.cache/velmor");
  EXPECT_EQ(DataDir(env).value(), "/home/u/.local/share/velmor");

  // A relative XDG value is not a base directory; the home default applies.
  EXPECT_EQ(ConfigDir(env.With("XDG_CONFIG_HOME", "rel/cfg")).value(), "/home/u/.config/velmor");
}

TEST(UserDirs, ConfigRootIsTheOverrideElseTheConfigDirectory) {
  const auto env = MapEnv({{"HOME", "/home/u"}});
  EXPECT_EQ(ConfigRoot(env).value(), "/home/u/.config/velmor");
  EXPECT_EQ(ConfigRoot(env.With("VELMOR_CONFIG_DIR", "")).value(), "/home/u/.config/velmor");
  EXPECT_EQ(ConfigRoot(env.With("VELMOR_CONFIG_DIR", "/elsewhere")).value(), "/elsewhere");
  // A checkout's settings laid over the process's move it as well.
  const auto routed = env.With("VELMOR_CONFIG_DIR", "/inherited").Overlay({{"VELMOR_CONFIG_DIR", "/routed"}});
  EXPECT_EQ(ConfigRoot(routed).value(), "/routed");
}

TEST(UserDirs, HomeFallsBackToPasswd) {
  // With no HOME set, this needs a passwd entry for the user running the test.
  const base::Environment env;
  auto home = HomeDir(env);
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(ConfigDir(env).value(), Join({*home, ".config/velmor"}));
}

TEST(Clean, Lexical) {
  // In "a/../.." the first ".." cancels a and the second has nothing left to cancel, so it stays;
  // directly under "/" it is dropped instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"/", "/"}, {"a/b/", "a/b"}, {"/../a", "/a"}, {"a/../..", ".."}, {"//a//./b", "/a/b"},
      {"a/b/../../c", "c"}, {"../../x", "../../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace velmor::paths
