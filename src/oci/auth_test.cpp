/*
 * Covers the bearer flow from reading a challenge through the scope check, the token URL and the
 * token answer to the cache key, then the token cache that sits on top. The parsing tests are
 * plain calls with exact expected values, and a fixed time is passed in where expiry matters. The
 * cache tests use threads and atomic flags to hold a fetch open at a known point, or a clock held
 * in a local variable, so that they do not depend on lucky timing.
 */
#include "oci/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oci/token_cache.h"

namespace velmor::oci {
namespace auth_test {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Challenges, BearerParametersAreReadWithTheirQuotingRules) {
  // Spaces around the header and an upper-case scheme are accepted, and the comma inside the
  // quoted scope stays part of it.
  auto ch = parseBearerChallenge(R"(  BEARER realm="https://auth.example/token",service="reg.example",scope="repository:a/b:pull,push" )");
  ASSERT_TRUE(ch);
  EXPECT_EQ(*ch, (BearerChallenge{"https://auth.example/token", "reg.example", "repository:a/b:pull,push"}));
  EXPECT_FALSE(parseBearerChallenge(R"(Basic realm="x")"));
  EXPECT_FALSE(parseBearerChallenge("Bearer\trealm=\"https://a/\""));
  EXPECT_FALSE(parseBearerChallenge(R"(Bearer service="x")"));
  EXPECT_FALSE(parseBearerChallenge(R"(Bearer realm="")"));

  // The first realm contains an escaped quote and a comma, neither of which may end it early. The
  // second realm then overwrites it, so its unescaped value is checked separately below, without
  // the duplicate.
  auto params = parseAuthParams(R"(Realm="a\"b,c\\d", noequals, Service = plain ,realm="second")");
  EXPECT_EQ(params["realm"], "second");
  EXPECT_EQ(params["service"], "plain");
  EXPECT_EQ(parseAuthParams(R"(realm="a\"b,c\\d")")["realm"], "a\"b,c\\d");
}

TEST(Scopes, OnlyPullAndPushOfTheReferencesRepository) {
  Reference ref{"reg.example", "team/pkg", "v1", ""};
  for (std::string ok : {"repository:team/pkg:pull", "repository:team/pkg:push,pull", "repository:team/pkg:push"}) {
    EXPECT_TRUE(validRepositoryScope(ref, ok)) << ok;
  }
  // Among these are a repository that merely starts with the same text, an empty action list and a
  // trailing comma, which counts as an empty action.
  for (std::string bad : {"repository:team/pkg2:pull", "repository:team/pkg:", "repository:team/pkg:pull,",
                          "repository:team/pkg:*", "repository:team/pkg:delete", "registry:catalog:*",
                          "repository:team:pull"}) {
    EXPECT_FALSE(validRepositoryScope(ref, bad)) << bad;
  }
}

TEST(TokenURL, HTTPSOrLoopbackHTTPForALoopbackRegistryOnly) {
  // Three scopes compete: "old" in the realm, x from the challenge and a as requested. The
  // requested one wins, b=1 is kept, and the colons come out as %3A.
  auto u = tokenRequestURL("https://auth.example/token?b=1&scope=old", "reg.example", "repository:x:pull",
                           "repository:a:pull", false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, "https://auth.example/token?b=1&scope=repository%3Aa%3Apull&service=reg.example");
  // With no service and no scope to add, the realm's own scope is left alone.
  EXPECT_EQ(*tokenRequestURL("https://auth.example/t?scope=old", "", "", "", false), "https://auth.example/t?scope=old");
  EXPECT_EQ(*tokenRequestURL("https://auth.example/t", "", "repository:x:pull", "", false),
            "https://auth.example/t?scope=repository%3Ax%3Apull");

  // The same URL is refused further down with allowHTTP false, so the flag alone makes the
  // difference.
  EXPECT_TRUE(tokenRequestURL("http://localhost:8080/token", "s", "", "", true).has_value());
  const std::string refused = "bearer authentication realm must be HTTPS (or explicit loopback HTTP)";
  // A remote registry's challenge may not aim token requests at this
  // machine over plain HTTP.
  EXPECT_EQ(tokenRequestURL("http://localhost:8080/token", "s", "", "", false).error().message(), refused);
  // allowHTTP is true for all of these, so they fail for other reasons: a host that is not
  // loopback, user info, a fragment, no host, and a scheme that is neither HTTP nor HTTPS.
  for (std::string bad : {"http://auth.example/token", "https://u:p@auth.example/t", "https://auth.example/t#f",
                          "/relative/token", "ftp://auth.example/t"}) {
    auto got = tokenRequestURL(bad, "s", "", "", true);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), refused) << bad;
  }
}

TEST(TokenAnswers, LifetimesStartsAndRefusals) {
  // Read once and passed in, so the expiry can be compared exactly instead of within a tolerance.
  const auto now = Clock::now();
  struct Case {
    std::string body;
    std::chrono::seconds life;
  };
  const Case cases[] = {
      {R"({"token":"t","expires_in":300})", 300s},     {R"({"token":"t","expires_in":"120"})", 120s},
      {R"({"token":"t","expires_in":"soon"})", 60s},   {R"({"token":"t"})", 60s},
      {R"({"token":"t","expires_in":null})", 60s},     {R"({"token":"t","expires_in":99999999})", 3600s},
      {R"({"token":"t","expires_in":1e300})", 3600s},  {R"({"token":"t","expires_in":-5})", 0s},
      {R"({"token":"t","expires_in":90.9})", 90s},     {R"({"access_token":"t","expires_in":30})", 30s},
      // Too many digits to be a lifetime: the default, without overflowing.
      {R"({"token":"t","expires_in":"99999999999999999999"})", 60s},
  };
  for (const auto& c : cases) {
    auto got = decodeTokenAnswer(c.body, now);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->Value, "t");
    EXPECT_EQ(got->ExpiresAt, now + c.life) << c.body;
  }
  // 300 seconds after a date in 2001 is long past, so the answer decodes without error but its
  // token is not usable.
  auto old = decodeTokenAnswer(R"({"token":"t","expires_in":300,"issued_at":"2001-01-01T00:00:00.5Z"})", now);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(usableBearerToken(old->Value, old->ExpiresAt, now));
  // Issued past the clock's range: the expiry pins to its end instead of
  // wrapping into the past, and the lifetime bound from now still holds.
  auto late = decodeTokenAnswer(R"({"token":"b","issued_at":"4052-01-01T00:00:00Z"})", now);
  ASSERT_TRUE(late.has_value());
  // Without expires_in the lifetime is 60 seconds, but counted from the year 4052 that is far
  // beyond the cap, so the cap of one hour from now decides.
  EXPECT_EQ(late->ExpiresAt, now + 3600s);
  EXPECT_TRUE(usableBearerToken(late->Value, late->ExpiresAt, now));

  EXPECT_EQ(decodeTokenAnswer(R"({"token":"","access_token":""})", now).error().message(),
            "token response did not include a bearer token");
  // In these raw strings the escapes are still JSON text. The JSON parser turns them into real
  // control characters, so the check has to look at the decoded token.
  for (std::string evil : {R"({"token":"t\r\nX-Evil: 1"})", R"({"token":"t\u0000"})", R"({"access_token":"t\n"})"}) {
    auto got = decodeTokenAnswer(evil, now);
    ASSERT_FALSE(got.has_value()) << evil;
    // The error must not repeat the refused token, whose text could otherwise end up in logs or
    // output.
    EXPECT_EQ(got.error().message().find("X-Evil"), std::string::npos);
  }
  EXPECT_FALSE(decodeTokenAnswer("not json", now).has_value());
}

TEST(CacheKeys, CredentialsSeparateKeysAndNeverAppearInThem) {
  BearerChallenge ch{"https://auth.example/t", "reg.example", "ignored"};
  Credentials alice{"alice", "secret-a", ""}, bob{"bob", "secret-b", ""};
  auto a = bearerTokenCacheKey("reg.example", ch, true, "repository:x:pull", alice);
  auto b = bearerTokenCacheKey("reg.example", ch, true, "repository:x:pull", bob);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("secret-a"), std::string::npos);
  // Untrusted, the credentials do not enter the key, so two users share the anonymous entry.
  auto anonA = bearerTokenCacheKey("reg.example", ch, false, "repository:x:pull", alice);
  auto anonB = bearerTokenCacheKey("reg.example", ch, false, "repository:x:pull", bob);
  EXPECT_EQ(anonA, anonB);
  // The length is 10, one NUL and nine letters. Without it the string would end at the leading
  // NUL, and an empty suffix would match anything.
  EXPECT_TRUE(anonA.ends_with(std::string("\0anonymous", 10)));
  BearerChallenge otherScope = ch;
  otherScope.Scope = "different";
  EXPECT_EQ(bearerTokenCacheKey("reg.example", otherScope, true, "repository:x:pull", alice), a);
}

// Counts from the real clock, so it suits the tests whose cache was not given a clock of its own.
BearerToken tokenFor(std::string v, std::chrono::seconds life) { return BearerToken{std::move(v), Clock::now() + life}; }

TEST(TokenCache, OneFetchPerKeyWhileOthersWait) {
  BearerTokenCache cache;
  std::atomic<int> fetches{0};
  std::atomic<bool> release{false};
  auto fetch = [&](const base::Context&) -> base::Result<BearerToken> {
    // Counted before the wait, so the main thread can see that a fetch has begun while it is still
    // held open.
    ++fetches;
    while (!release) std::this_thread::sleep_for(1ms);
    return tokenFor("tok", 300s);
  };
  std::vector<std::thread> threads;
  // One slot per thread, so the writes need no lock; they are read after all threads have been
  // joined.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto t = cache.getOrFetch(base::Context::Background(), "k", fetch);
      got[i] = t ? *t : t.error().message();
    });
  }
  while (fetches == 0) std::this_thread::sleep_for(1ms);
  // Set once a fetch is known to be running. Threads that ask later find either that fetch or its
  // stored token, so the count stays 1 in both cases.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches, 1);
  for (const auto& g : got) EXPECT_EQ(g, "tok");
}

TEST(TokenCache, AnInvalidationDuringTheFetchDiscardsItsToken) {
  BearerTokenCache cache;
  int fetches = 0;
  auto t = cache.getOrFetch(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<BearerToken> {
    // The first fetch invalidates its own key while it runs, so tok1 must be dropped and the fetch
    // repeated. The second run does not invalidate, and tok2 is returned. A lock held across the
    // callback and also needed by invalidate would hang here.
    if (++fetches == 1) cache.invalidate("k");
    return tokenFor("tok" + std::to_string(fetches), 300s);
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "tok2");
  EXPECT_EQ(fetches, 2);
}

TEST(TokenCache, ExpiryFailuresAndWaitingCallersWithEndedContexts) {
  auto now = Clock::now();
  // The clock reads the local variable by reference, so adding to it moves the cache's time
  // without sleeping.
  BearerTokenCache cache([&] { return now; });
  ASSERT_TRUE(cache.getOrFetch(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<BearerToken> {
    return BearerToken{"short", now + 60s};
  }));
  EXPECT_EQ(cache.get("k"), "short");
  // The token is not yet expired but is no longer handed out: the cache wants some time left, so
  // that a token does not run out while in use.
  now += 51s;  // 9 s left
  EXPECT_FALSE(cache.get("k"));

  // Exactly 10 seconds left is too short as well. The caller gets an error, and the token is not
  // stored.
  auto tooShort = cache.getOrFetch(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<BearerToken> {
    return BearerToken{"t", now + 10s};
  });
  EXPECT_TRUE(tooShort.error().Is(ErrTokenUnusable()));
  EXPECT_FALSE(cache.get("k"));
  // Nothing was kept from the attempt before, so this fetch runs, and its own error reaches the
  // caller unchanged.
  auto failed = cache.getOrFetch(base::Context::Background(), "k",
                                 [](const base::Context&) -> base::Result<BearerToken> { return base::Fail("down"); });
  EXPECT_EQ(failed.error().message(), "down");

  // A waiter whose context ends stops waiting for someone else's fetch.
  // The holder's fetch is known to be in flight before the waiter asks, so
  // the waiter can neither fetch itself nor hand the holder a cached token.
  std::atomic<bool> fetching{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)cache.getOrFetch(base::Context::Background(), "slow", [&](const base::Context&) -> base::Result<BearerToken> {
      // Tells the main thread that the holder is now inside its fetch for "slow".
      fetching = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return base::Fail("late");
    });
  });
  while (!fetching) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the waiter has to come back while the holder is still blocked;
  // if it waited for the fetch, the test would hang, as release is set afterwards.
  cancel();
  auto waited = cache.getOrFetch(ctx, "slow", [](const base::Context&) -> base::Result<BearerToken> {
    return BearerToken{"mine", Clock::now() + 300s};
  });
  // Release and join come before the assertions. ASSERT_FALSE returns from the test on failure,
  // and destroying a thread that is still joinable would end the whole program.
  release = true;
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrCanceled()));

  // Without a cache every call fetches.
  EXPECT_EQ(*fetchBearerToken(nullptr, base::Context::Background(), "k",
                              [](const base::Context&) -> base::Result<BearerToken> { return tokenFor("x", 60s); }),
            "x");
}

}  // namespace auth_test
}  // namespace velmor::oci
