/*
 * Covers the stored form of a consent and the two tests applied to it. The encoding and validity
 * tests start from one complete consent and alter it, while the checkout test uses a real
 * repository with a linked worktree, plus directories outside it. The expected JSON is compared as
 * whole text, so member order and omitted keys are checked too.
 */
#include "watch/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_config.h"
#include "base/crypto.h"
#include "git/root.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "watch/config_json.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace config_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

// Builds a token with the anonymous prefix followed by 32 bytes in unpadded URL-safe base64.
std::string AnonymousToken() {
  return build::kAnonymousTokenPrefix + base::Base64Encode(std::string(32, 'a'), base::Base64Variant::kRawURL);
}

// Returns a consent that is valid for the given token; tests then break one member at a time.
Config Consent(const std::string& token) {
  Config c;
  c.Version = 1;
  c.API = "https://api.example";
  c.Profile = "default";
  c.AccountKey = sourcesnapshot::Digest(token);
  c.ConsentedAt = base::Time::Unix(1800000000);
  c.ExplicitConsent = true;
  return c;
}

TEST(WatchConfig, Encoding) {
  Config c = Consent("tok");
  c.InstallationAttemptID = "att";
  // Set here but missing from the expected text below, which shows that the running release is not
  // stored.
  c.RuntimeVersion = "2026.11.20.1";
  c.Directories = {"/r"};
  EXPECT_EQ(Encode(c), R"({"installation_attempt_id":"att","explicit_consent":true,"version":1,"account_key":")" +
                           sourcesnapshot::Digest("tok") +
                           R"(","api_url":"https://api.example","profile":"default","directories":["/r"],)"
                           R"("consented_at":"2027-01-15T08:00:00Z"})");
  // Sets the optional members that the first value left out, and leaves the required ones at zero
  // to show that those are written anyway.
  Config all;
  all.ActivationReporting = all.AllRepositories = all.AllChanges = true;
  all.InstallationID = "id";
  all.RepositoryIDs = {"/r/.git"};
  EXPECT_EQ(Encode(all), R"({"activation_reporting":true,"installation_id":"id","all_repositories":true,)"
                         R"("all_changes":true,"version":0,"account_key":"","api_url":"","profile":"",)"
                         R"("directories":null,"repository_ids":["/r/.git"],"consented_at":"0001-01-01T00:00:00Z"})");
  Config back;
  ASSERT_TRUE(base::Unmarshal(Encode(all), back));
  EXPECT_EQ(back.RepositoryIDs, all.RepositoryIDs);
  EXPECT_TRUE(back.AllChanges && back.ActivationReporting && back.AllRepositories);
}

TEST(WatchConfig, ConsentValid) {
  const std::string login = "login-token", anon = AnonymousToken();
  struct Case {
    std::string name;
    std::string token;
    // Applied to a fresh valid consent, so a case that fails points to a single rule.
    std::function<void(Config&)> change;
    bool valid;
  };
  std::vector<Case> cases = {
      {"login", login, [](Config&) {}, true},
      {"login without explicit flag", login, [](Config& c) { c.ExplicitConsent = false; }, true},
      {"anonymous", anon, [](Config&) {}, true},
      {"anonymous without explicit flag", anon, [](Config& c) { c.ExplicitConsent = false; }, false},
      {"version 2", login, [](Config& c) { c.Version = 2; }, false},
      {"other service", login, [](Config& c) { c.API += "/"; }, false},
      {"other profile", login, [](Config& c) { c.Profile = "Default"; }, false},
      {"no consent time", login, [](Config& c) { c.ConsentedAt = {}; }, false},
      {"another login since", login, [](Config& c) { c.AccountKey = sourcesnapshot::Digest("old"); }, false},
  };
  // The service and profile cases differ from the valid values only by a trailing slash or a
  // capital letter, because both are compared as exact text.
  for (const auto& c : cases) {
    Config cfg = Consent(c.token);
    c.change(cfg);
    EXPECT_EQ(ConsentValid("https://api.example", "default", c.token, cfg), c.valid) << c.name;
  }
}

TEST(WatchConfig, Allowed) {
  Repo repo;
  repo.write("sub/f", "1");
  repo.commitAll();
  // A linked worktree has a directory of its own but shares the repository identity, which
  // separates the two kinds of approval below.
  std::string wt = repo.tmp() + "/wt";
  repo.git({"worktree", "add", "-q", "--detach", wt});
  auto ctx = base::Context::Background();
  std::string id = git::RepositoryIdentity(ctx, base::Environment::Process(), repo.root()).value_or("");
  testing::TempDir outside;

  Config listed;
  listed.Directories = {repo.root(), outside.path()};
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), repo.root(), listed));
  // A listed directory covers neither its subdirectories nor other worktrees, since the match is
  // on the exact path.
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), repo.path("sub"), listed));
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), wt, listed));
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), outside.path(), listed));

  Config byID = listed;
  byID.RepositoryIDs = {id};
  // The same two checkouts pass once the shared identity is listed.
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), repo.path("sub"), byID));
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), wt, byID));
  // A directory outside the repository is expected to have its own path as identity, so listing
  // that path as an identity allows it, while another directory stays refused.
  Config byText;
  byText.RepositoryIDs = {outside.path()};
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), outside.path(), byText));
  testing::TempDir other;
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), other.path(), byText));

  Config legacy;
  legacy.AllRepositories = true;
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), other.path(), legacy));

  // In a side-by-side runtime only checkouts pinned to it.
  Config runtime = listed;
  runtime.RuntimeVersion = "2026.11.20.1";
  // With every repository approved, the refusals that follow can come only from the pin.
  runtime.AllRepositories = true;
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), repo.root(), runtime));
  // The pin now exists but names release .2 while the runtime is .1, so it is refused until the
  // next write makes them equal.
  repo.write(std::string(runtimeversion::kClaudePinFile), "## Select CLI release 2026.11.20.2\n");
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), repo.root(), runtime));
  repo.write(std::string(runtimeversion::kClaudePinFile), "## Select CLI release 2026.11.20.1\n");
  EXPECT_TRUE(Allowed(ctx, base::Environment::Process(), repo.root(), runtime));
  // The Claude pin still matches; a Codex pin file without a usable pin is enough to refuse the
  // checkout.
  repo.write(std::string(runtimeversion::kCodexPinFile), "no pin\n");
  EXPECT_FALSE(Allowed(ctx, base::Environment::Process(), repo.root(), runtime));
}

}  // namespace config_test
}  // namespace velmor::watch
