/*
 * Runs the profile commands through the fixture and compares exact output, the whole settings file
 * and, in the second test, the stored logins. Each test is one running story: a command starts
 * from the file and the logins the earlier ones left, so the order of steps matters. Comparing the
 * whole file also pins its key order and shows that a refused command wrote nothing.
 */
#include "cmd/accounts/profile.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "cmd/accounts/accounts_fixture.h"

namespace velmor::cmd {
namespace {

using ProfileTest = accounts_fixture::AccountsTest;

TEST_F(ProfileTest, ListAddAndUse) {
  const std::string def = build::kDefaultAPIURL;
  // The stand-in's URL comes from VELMOR_API_URL, which is no profile.
  env.Set("VELMOR_API_URL", std::nullopt);
  auto empty = Run({"profile", "ls"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "* default\t" + def + "\n");
  // ghost has no entry; naming it with --profile is enough to list and mark it, and it is not
  // saved.
  auto flagOnly = Run({"--profile", "ghost", "profile", "ls"});
  EXPECT_EQ(flagOnly.out, "  default\t" + def + "\n* ghost\t" + def + "\n");

  auto added = Run({"profile", "add", " Work ", "--endpoint", "https://work.example/api//"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Saved profile work.\n");
  EXPECT_EQ(Settings(), "profiles:\n  work:\n    api-url: https://work.example/api\n");
  auto listed = Run({"profile", "ls"});
  EXPECT_EQ(listed.out, "* default\t" + def + "\n  work\thttps://work.example/api\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Runs with work saved and default selected. The cases cover the name check, the argument count
  // and the existence checks; renaming work to WORK fails because both normalise to work.
  const Case refused[] = {
      {{"profile", "add", "bad name"}, "invalid profile name"},
      {{"profile", "use", "b@d"}, "invalid profile name"},
      {{"profile", "use", "nope"}, "unknown profile \"nope\"; use profile add first"},
      {{"profile", "add", "x", "y"}, "accepts 1 arg(s), received 2"},
      {{"profile", "rename", "work"}, "accepts 2 arg(s), received 1"},
      {{"profile", "rm", "B@d"}, "invalid profile name \"B@d\""},
      {{"profile", "rm", "nope"}, "unknown profile \"nope\""},
      {{"profile", "rename", "work", "WORK"}, "new profile name must differ from the current name"},
      {{"profile", "rename", "work", "default"}, "profile \"default\" already exists"},
  };
  // Taken once and compared after the loop, so a write by any refused command shows.
  const std::string before = Settings();
  for (const auto& c : refused) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err + "\n");
  }
  EXPECT_EQ(Settings(), before);
  // The endpoint check refuses ftp before the settings are updated.
  auto badURL = Run({"profile", "add", "x", "--endpoint", "ftp://x.example"});
  EXPECT_EQ(badURL.status, 1);
  EXPECT_EQ(Settings(), before);

  auto used = Run({"profile", "use", "WORK"});
  EXPECT_EQ(used.out, "Selected profile work.\n");
  EXPECT_EQ(Run({"profile", "ls"}).out, "  default\t" + def + "\n* work\thttps://work.example/api\n");
  auto back = Run({"profile", "use", "default"});
  EXPECT_EQ(back.out, "Selected profile default.\n");
  // Selecting default writes the key out instead of removing it.
  EXPECT_EQ(Settings(), "profiles:\n  work:\n    api-url: https://work.example/api\nprofile: default\n");
}

TEST_F(ProfileTest, RemoveAndRenameMoveTheLoginsFirst) {
  const std::string def = build::kDefaultAPIURL;
  env.Set("VELMOR_API_URL", std::nullopt);
  // Built on the default endpoint, while the file written below names another, so removing default
  // must also reach a login saved for a different endpoint.
  const std::string defKey = ferrowick::AuthKey(def, "default");
  // A failed ASSERT in here leaves only the lambda, not the test.
  auto put = [&](const std::string& key, const std::string& token) {
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), key, {.Token = token}));
  };
  auto has = [&](const std::string& key) { return store.StoredAuthE(key)->found; };

  // Renaming "default" on a file without a selection selects the new name
  // and gives it the top-level endpoint.
  testing::WriteFile(env.ConfigDir() + "/settings.yaml", "api-url: https://top.example/api\ntheme: dark\n");
  // Stored under the file's endpoint, so the checks after the rename can follow the login from
  // default to main.
  put(ferrowick::AuthKey("https://top.example/api", "default"), "d1");
  auto renamed = Run({"profile", "rename", "default", "main"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "Renamed profile default to main.\n");
  // No selection and no entry existed, so profile: main is added and main's api-url is copied from
  // the top level; theme is untouched.
  EXPECT_EQ(Settings(), "api-url: https://top.example/api\ntheme: dark\nprofile: main\nprofiles:\n  main:\n    "
                        "api-url: https://top.example/api\n");
  EXPECT_FALSE(has(ferrowick::AuthKey("https://top.example/api", "default")));
  EXPECT_TRUE(has(ferrowick::AuthKey("https://top.example/api", "main")));

  // Renaming onto a name that owns a login (but no settings entry) fails
  // in the credential store and changes neither file.
  put(ferrowick::AuthKey("https://top.example/api", "taken"), "t1");
  const std::string before = Settings();
  auto clash = Run({"profile", "rename", "main", "taken"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err, "profile \"taken\" already has credentials\n");
  EXPECT_EQ(Settings(), before);
  EXPECT_TRUE(has(ferrowick::AuthKey("https://top.example/api", "main")));

  // A profile known only by its login can be removed; the selection falls
  // back to default when the selected profile goes.
  auto rmTaken = Run({"profile", "rm", "taken"});
  EXPECT_EQ(rmTaken.out, "Removed profile taken and its local credentials.\n");
  EXPECT_FALSE(has(ferrowick::AuthKey("https://top.example/api", "taken")));
  // main is the selected profile here, from the first rename.
  auto rmMain = Run({"profile", "rm", "main"});
  EXPECT_EQ(rmMain.status, 0) << rmMain.err;
  // The last entry is gone but the empty profiles mapping stays.
  EXPECT_EQ(Settings(), "api-url: https://top.example/api\ntheme: dark\nprofile: default\nprofiles: {}\n");

  // "default" needs no entry; its logins under the registry host go too.
  put(defKey, "d2");
  put("registry.standin.test", "legacy");
  auto rmDefault = Run({"profile", "rm", "default"});
  EXPECT_EQ(rmDefault.status, 0) << rmDefault.err;
  EXPECT_FALSE(has(defKey));
  EXPECT_FALSE(has("registry.standin.test"));
}

}  // namespace
}  // namespace velmor::cmd
