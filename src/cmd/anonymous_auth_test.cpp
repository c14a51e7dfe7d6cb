/*
 * Checks which credential watchStatusAuth picks as the stored state changes. The steps share one
 * temporary directory and build on each other: nothing stored, then anonymous records, then a
 * broken file, then a login that takes precedence.
 */
#include "cmd/anonymous_auth.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_config.h"
#include "base/crypto.h"
#include "ferrowick/config_store.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::cmd {
namespace anonymous_auth_test {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AnonymousAuth, StatusAuth) {
  TempDir tmp;
  const std::string api = "https://api.example", profile = "p", consent = tmp / "consent";
  ferrowick::ConfigStore store;
  store.Path = tmp / "credentials.json";
  application::App app;
  app.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(store);
  // A token of the accepted form: the prefix, then 32 bytes in unpadded URL-safe base64, which
  // makes 43 characters.
  const std::string anon =
      build::kAnonymousTokenPrefix + base::Base64Encode(std::string(32, 'k'), base::Base64Variant::kRawURL);

  // Nothing stored anywhere: an empty token, and nothing created.
  EXPECT_EQ(watchStatusAuth(app, api, profile, consent).value_or("<error>"), "");
  EXPECT_FALSE(fs::exists(consent));

  struct Case {
    std::string name, api, profile, token;
    bool valid;
  };
  // Each case overwrites the same file, and each refused one differs from the matching record in a
  // single field; for the service that is just a trailing slash.
  for (const auto& c : std::vector<Case>{{"matching", api, profile, anon, true},
                                         {"other service", api + "/", profile, anon, false},
                                         {"other profile", api, "q", anon, false},
                                         {"login token in it", api, profile, "login-token", false}}) {
    // Built key by key, which also pins the spelling of the keys that the reader expects.
    base::JSON rec = base::JSON::object();
    rec["API"] = c.api;
    rec["Profile"] = c.profile;
    rec["Token"] = c.token;
    ASSERT_TRUE(watch::Write(consent + "/anonymous.json", rec));
    auto got = watchStatusAuth(app, api, profile, consent);
    if (c.valid) {
      EXPECT_EQ(got.value_or("<error>"), anon) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "invalid anonymous review state") << c.name;
    }
  }
  testing::WriteFile(consent + "/anonymous.json", "{not json");
  EXPECT_FALSE(watchStatusAuth(app, api, profile, consent));

  // A stored login wins over any anonymous record.
  ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(api, profile), {.Token = " login "}));
  // The broken file is still there, so success shows that it isn't read once a login is found. The
  // login also comes back trimmed.
  EXPECT_EQ(watchStatusAuth(app, api, profile, consent).value_or("<error>"), "login");
}

}  // namespace anonymous_auth_test
}  // namespace velmor::cmd
