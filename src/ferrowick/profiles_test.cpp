/*
 * Checks how stored logins and default projects are grouped into profiles. The first test covers
 * the key-ownership rule on its own. The rest go through a ConfigStore: they write entries, run a
 * profile operation and load the file again to compare both maps. The fixture gives each test its
 * own temporary directory, so nothing carries over between tests. The last argument of the profile
 * operations is the configured legacy key, left empty when a test has none.
 */
#include "ferrowick/profiles.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "ferrowick/config_store.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

using velmor::testing::ReadFile;
using velmor::testing::TempDir;

TEST(ProfileOwnership, Keys) {
  const std::string reg = build::kDefaultRegistryHost;
  struct Case {
    std::string key, profile, legacy;
    bool want;
  };
  // The near misses matter most: "my-default" ends in "default", and "fault" is the tail of
  // "default". A bare suffix comparison that ignored the ":" would accept both.
  const std::vector<Case> cases = {
      {AuthKey("https://a", "work"), "work", "", true},
      {AuthKey("https://a", "my-default"), "default", "", false},
      {AuthKey("https://a", "default"), "fault", "", false},
      {AuthKey("https://a", "default"), "default", "", true},
      {reg, "default", "reg.local", true},
      {"reg.local", "default", "reg.local", true},
      {"reg.local", "work", "reg.local", false},
      {"other.host", "default", "reg.local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profileAuthKey(c.key, c.profile, c.legacy), c.want) << c.key << " / " << c.profile;
  }
}

class ProfilesTest : public ::testing::Test {
 protected:
  // Sets only the path; the file appears with a test's first write.
  ProfilesTest() { store.Path = tmp / "config.json"; }

  // EXPECT_TRUE records a failure without stopping, so a failed load falls back to an empty Config
  // instead of dereferencing a missing value.
  Config Load() {
    auto cfg = store.Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : Config{};
  }

  TempDir tmp;
  ConfigStore store;
  const base::Context ctx = base::Context::Background();
};

TEST_F(ProfilesTest, MoveAndRemoveAcrossServices) {
  const std::string a = AuthKey("https://a.example/api", "work");
  // The IPv6 host and port put several colons before the profile name, so this login is matched
  // only when the key is split at its last ":".
  const std::string b = AuthKey("http://[::1]:8080", "work");
  ASSERT_TRUE(store.SetAuth(ctx, a, Auth{.Token = "ta", .ClientID = "c", .Team = "t"}));
  ASSERT_TRUE(store.SetAuth(ctx, b, Auth{.Token = "tb"}));
  // Same service as a but another profile, so it must survive both the rename and the removal.
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://a.example/api", "other"), Auth{.Token = "to"}));
  ASSERT_TRUE(store.SetDefaultProject(ctx, a, "proj"));

  EXPECT_TRUE(store.ProfileExists("work", "").value());
  EXPECT_FALSE(store.ProfileExists("job", "").value());

  ASSERT_TRUE(store.RenameProfile(ctx, "work", "job", ""));
  Config cfg = Load();
  EXPECT_FALSE(cfg.Auths.contains(a));
  EXPECT_FALSE(cfg.Auths.contains(b));
  EXPECT_EQ(cfg.Auths.at(AuthKey("https://a.example/api", "job")), (Auth{.Token = "ta", .ClientID = "c", .Team = "t"}));
  EXPECT_EQ(cfg.Auths.at(AuthKey("http://[::1]:8080", "job")).Token, "tb");
  // Default projects are stored under the same keys as logins, so a rename has to re-key both
  // maps.
  EXPECT_EQ(cfg.DefaultProjects.at(AuthKey("https://a.example/api", "job")), "proj");
  EXPECT_FALSE(cfg.DefaultProjects.contains(a));

  ASSERT_TRUE(store.RemoveProfile(ctx, "job", ""));
  cfg = Load();
  EXPECT_EQ(cfg.Auths.size(), 1u) << "only the other profile's login stays";
  EXPECT_TRUE(cfg.DefaultProjects.empty());
}

TEST_F(ProfilesTest, DefaultProfileOwnsLegacyLogins) {
  const std::string reg = build::kDefaultRegistryHost;
  ASSERT_TRUE(store.SetAuth(ctx, reg, Auth{.Token = "builtin"}));
  ASSERT_TRUE(store.SetAuth(ctx, "reg.local", Auth{.Token = "configured"}));
  ASSERT_TRUE(store.SetAuth(ctx, "unrelated.host", Auth{.Token = "u"}));
  EXPECT_TRUE(store.ProfileExists("default", "reg.local").value());

  // Both legacy hosts go: reg as the built-in host, "reg.local" because it is passed as the legacy
  // key. "unrelated.host" is neither, so it stays.
  ASSERT_TRUE(store.RemoveProfile(ctx, "default", "reg.local"));
  Config cfg = Load();
  EXPECT_FALSE(cfg.Auths.contains(reg));
  EXPECT_FALSE(cfg.Auths.contains("reg.local"));
  EXPECT_TRUE(cfg.Auths.contains("unrelated.host"));
}

TEST_F(ProfilesTest, RenameDefaultMovesLegacyLogin) {
  const std::string reg = build::kDefaultRegistryHost;
  ASSERT_TRUE(store.SetAuth(ctx, reg, Auth{.Token = "legacy"}));
  ASSERT_TRUE(store.SetDefaultProject(ctx, reg, "legacy-proj"));
  ASSERT_TRUE(store.RenameProfile(ctx, "default", "mine", ""));
  Config cfg = Load();
  // A legacy key names a registry host and no profile, so the renamed login lands under the
  // default API URL with the new name.
  const std::string moved = AuthKey(build::kDefaultAPIURL, "mine");
  // One entry left means the legacy key was moved, not copied.
  EXPECT_EQ(cfg.Auths.size(), 1u);
  EXPECT_EQ(cfg.Auths.at(moved).Token, "legacy");
  EXPECT_EQ(cfg.DefaultProjects.size(), 1u);
  EXPECT_EQ(cfg.DefaultProjects.at(moved), "legacy-proj") << "the project follows its login";
}

TEST_F(ProfilesTest, RenameRefusals) {
  const std::string reg = build::kDefaultRegistryHost;
  struct Case {
    const char* name;
    std::map<std::string, Auth> auths;
    std::map<std::string, std::string> projects;
    std::string from, to, want;
  };
  // In the first case "default" owns both entries, and both would be renamed to the same new key,
  // so one token would overwrite the other. In the second, "new" owns a login and a project, and
  // the project message is the one expected.
  const std::vector<Case> cases = {
      {"legacy and current login collide",
       {{reg, Auth{.Token = "l"}}, {AuthKey(build::kDefaultAPIURL, "default"), Auth{.Token = "c"}}},
       {},
       "default",
       "new",
       "profile \"default\" has conflicting legacy credentials; log out of the legacy login first"},
      {"target has only a project",
       {{AuthKey("https://a", "old"), Auth{.Token = "t"}}, {AuthKey("https://b", "new"), Auth{.Token = "n"}}},
       {{AuthKey("https://c", "new"), "p"}},
       "old",
       "new",
       "profile \"new\" already has project settings"},
      {"target has a login",
       {{AuthKey("https://a", "old"), Auth{.Token = "t"}}, {AuthKey("https://b", "new"), Auth{.Token = "n"}}},
       {},
       "old",
       "new",
       "profile \"new\" already has credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.Save(ctx, Config{c.auths, c.projects}));
    const std::string before = ReadFile(store.Path);
    auto st = store.RenameProfile(ctx, c.from, c.to, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A refusal must leave the file byte for byte as it was.
    EXPECT_EQ(ReadFile(store.Path), before);
  }

  // A profile that owns only a default project does not exist.
  ASSERT_TRUE(store.Save(ctx, Config{{}, {{AuthKey("https://c", "ghost"), "p"}}}));
  EXPECT_FALSE(store.ProfileExists("ghost", "").value());
}

}  // namespace
}  // namespace velmor::ferrowick
