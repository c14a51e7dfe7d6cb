// The review credential (stored login, else the anonymous token kept in
// the consent directory) and the checks review makes before any
// credential, capture or upload work.
#include "cmd/review/review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "cmd/root.h"
#include "ferrowick/response_error.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"
#include "watch/store.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace {

// Anonymous records are matched against this exact spelling; the same address with a slash at the
// end is refused in a test below.
constexpr const char* kAPI = "https://api.velmor.test/api";

class ReviewAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set before the auth is built from the store, so a token saved by storeToken is
    // the one reviewAuth finds.
    store.Path = env.ConfigDir() + "/config.json";
    app.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(store);
    app.Deps.RegistryHost = "registry.velmor.test";
    applied = env.Apply();
    consent = watch::consentPaths(env.Env(), kAPI, "default").value().dir;
  }
  void storeToken(const std::string& token) {
    // A failed ASSERT here returns from this helper only; the calling test carries on with its
    // next line.
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(kAPI, "default"), {.Token = token}));
  }
  std::string record() const { return consent + "/anonymous.json"; }

  testing::CommandEnv env;
  // Declared after env, so it is destroyed before it, as members go in reverse order.
  std::unique_ptr<testing::ScopedEnv> applied;
  ferrowick::ConfigStore store;
  application::App app;
  std::string consent;
};

TEST_F(ReviewAuthTest, AnonymousTokenMadeOnceThenKept) {
  auto first = reviewAuth(app, env.Env(), kAPI, "default");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Token.size(), 55u);
  EXPECT_TRUE(ferrowick::IsAnonymousToken(first->Token));
  struct stat st {};
  ASSERT_EQ(::stat(consent.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may enter the
  // directory, and below, read or write the record.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(record()),
            R"({"API":"https://api.velmor.test/api","Profile":"default","Token":")" + first->Token + "\"}");

  auto second = reviewAuth(app, env.Env(), kAPI, "default");
  ASSERT_TRUE(second);
  // The second call must return the token from the record instead of making a new one.
  EXPECT_EQ(second->Token, first->Token);
  // Another profile has its own consent directory and token.
  auto other = reviewAuth(app, env.Env(), kAPI, "work");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Token, first->Token);
}

TEST_F(ReviewAuthTest, StoredLoginWinsUnlessBlank) {
  // Makes an anonymous record first, so that both credentials exist when the stored login is
  // tried.
  ASSERT_TRUE(reviewAuth(app, env.Env(), kAPI, "default"));
  storeToken("login-token");
  auto got = reviewAuth(app, env.Env(), kAPI, "default");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "login-token");
  // A token of only blanks counts as no login, and the anonymous one is used again.
  storeToken(" \t ");
  got = reviewAuth(app, env.Env(), kAPI, "default");
  ASSERT_TRUE(got);
  EXPECT_TRUE(ferrowick::IsAnonymousToken(got->Token));
}

TEST_F(ReviewAuthTest, RecordsThatDoNotFitAreRefusedAndLeftAsTheyAre) {
  ASSERT_TRUE(reviewAuth(app, env.Env(), kAPI, "default"));
  // A real token is reused so that the first two records are wrong in one field alone: a trailing
  // slash in API, and the capital D in Profile. The third has the right fields but a token that is
  // not anonymous.
  std::string token = base::Parse(testing::ReadFile(record())).value()["Token"];
  const std::pair<std::string, std::string> cases[] = {
      {R"({"API":"https://api.velmor.test/api/","Profile":"default","Token":")" + token + "\"}",
       "invalid anonymous review state"},
      {R"({"API":"https://api.velmor.test/api","Profile":"Default","Token":")" + token + "\"}",
       "invalid anonymous review state"},
      {R"({"API":"https://api.velmor.test/api","Profile":"default","Token":"login-token"})",
       "invalid anonymous review state"},
      {"{not json", "invalid character 'n' looking for beginning of object key string"},
  };
  for (const auto& [content, err] : cases) {
    SCOPED_TRACE(content);
    testing::WriteFile(record(), content);
    auto got = reviewAuth(app, env.Env(), kAPI, "default");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), err);
    // A refused record is neither repaired nor replaced with a fresh token.
    EXPECT_EQ(testing::ReadFile(record()), content);
  }
}

TEST_F(ReviewAuthTest, HeldLockFailsAtOnceAndWritesNothing) {
  // The lock is held by the same thread that calls reviewAuth, so a call that waited for it would
  // hang the test.
  base::Status outer = watch::Locked(consent, "anonymous-auth", [&]() -> base::Status {
    auto got = reviewAuth(app, env.Env(), kAPI, "default");
    EXPECT_FALSE(got);
    return base::Ok();
  });
  // Confirms that the outer lock was obtained; if it had failed, the checks inside might not have
  // run and the test would prove nothing.
  ASSERT_TRUE(outer) << outer.error().message();
  struct stat st {};
  EXPECT_NE(::stat(record().c_str(), &st), 0);
}

TEST(ReviewCommand, ChecksBeforeAnyWork) {
  testing::CommandEnv env;
  // An unreachable service: none of these may get as far as a request
  // (or a capture).
  env.WithAPIURL("http://127.0.0.1:9/api");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Values are checked just outside their range, such as -1 and 101 for a range of 0 to 100. In
  // "--wait deep" the value is a separate word, so deep is taken as an argument of the command and
  // not as the flag's value.
  const Case cases[] = {
      {{"review", "--format=yaml"}, "--format must be text or json"},
      {{"review", "--scrutin-threshold=-1"}, "--scrutin-threshold must be an integer from 0 to 100"},
      {{"review", "--scrutin-threshold=101"}, "--scrutin-threshold must be an integer from 0 to 100"},
      {{"review", "--scrutin=false", "--deep-review=false"}, "enable at least one review stage"},
      {{"review", "--wait=look"}, "--wait must be none, scrutin, deep, or all"},
      {{"review", "--wait=none", "--timeout=5m"}, "--timeout and --poll-interval require waiting for a review stage"},
      {{"review", "--wait=none", "--poll-interval=0"},
       "--timeout and --poll-interval require waiting for a review stage"},
      {{"review", "--poll-interval=0"}, "--timeout and --poll-interval must be positive"},
      // An anonymous credential rewrites "deep" as typed, not "DEEP".
      {{"review", "--wait=DEEP"}, "--wait=deep requires --deep-review"},
      {{"review", "--wait", "deep"}, "unknown command \"deep\" for \"velmor review\""},
      {{"review", "get"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // A new command tree for each case keeps flags set by one case from leaking into the next.
    auto root = NewRootCommand(env.Env());
    auto got = testing::ExecuteRoot(*root, c.args, env);
    EXPECT_EQ(got.status, 1);
    // Nothing goes to standard output, and the error is a single line on standard error.
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err + "\n");
  }
}

}  // namespace
}  // namespace velmor::cmd
