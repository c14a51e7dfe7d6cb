#include "hooks/readiness.h"

#include <gtest/gtest.h>

#include <string>

#include "publock/publock.h"
#include "standin/health.h"
#include "standin/server.h"
#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::hooks {
namespace {

TEST(HookReadiness, HealthURL) {
  // An empty want means the URL must be refused. The "/v1/api//" row shows that all trailing
  // slashes go before "/api" is cut, and that the rest of the path stays.
  struct Case {
    const char* api;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/healthz"},
      {"http://127.0.0.1:9/api/", "http://127.0.0.1:9/healthz"},
      {"https://svc.test/v1/api//", "https://svc.test/v1/healthz"},
      {"https://svc.test", "https://svc.test/healthz"},
      {"https://svc.test/api?x=1", ""},
      {"https://svc.test/api#f", ""},
      {"https://user@svc.test/api", ""},
      {"ftp://svc.test/api", ""},
      {"/api", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(healthURL(c.api), c.want) << c.api;
}

TEST(HookReadiness, ProbeAnswers) {
  auto srv = standin::StandIn::Start().value();
  const auto ctx = base::Context::Background();
  // The probe's budget is half a second, which a loaded machine can spend
  // before the answer is read: a healthy service is recognised by one of a
  // few probes.
  bool ready = false;
  for (int attempt = 0; attempt < 10 && !ready; attempt++) ready = pingHookService(ctx, srv->BaseURL());
  EXPECT_TRUE(ready);
  // Each reply must read as not ready. "large" does carry ok:true, but behind 1100 bytes of
  // padding, past the 1024-byte cap; "slow" is a good answer that comes at 600 ms, after the 500
  // ms limit.
  struct Case {
    const char* name;
    standin::Reply reply;
  } cases[] = {
      {"not ok", standin::Reply::JSON(200, R"({"ok":false})")},
      {"no content", standin::Reply::Status(204)},
      {"redirect", standin::Reply::Redirect("/healthz")},
      {"large", standin::Reply::JSON(200, R"({"pad":")" + std::string(1100, 'x') + R"(","ok":true})")},
      {"slow", standin::Reply::JSON(200, R"({"ok":true})").WithDelay(std::chrono::milliseconds(600))},
      {"not an object", standin::Reply::JSON(200, "true")},
  };
  for (auto& c : cases) {
    standin::SetHealthReply(*srv, c.reply);
    // No retries are needed here: a loaded machine can only turn an answer into false, which is
    // what is expected.
    EXPECT_FALSE(pingHookService(ctx, srv->BaseURL())) << c.name;
  }
  // No credential travels to the probe.
  for (const auto& r : srv->Requests("/healthz")) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// A login of the stand-in's service.
watch::Config loginOf(const standin::StandIn& srv) {
  watch::Config cfg;
  cfg.API = srv.BaseURL();
  cfg.AccountKey = "k";
  cfg.Profile = "default";
  return cfg;
}

TEST(HookReadiness, CachedPerServiceAndSerialised) {
  auto srv = standin::StandIn::Start().value();
  testing::TempDir dir;
  const watch::Config cfg = loginOf(*srv);
  const auto ctx = base::Context::Background();
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  EXPECT_TRUE(hookServiceReady(ctx, dir.path(), cfg, t0));
  standin::SetHealthReply(*srv, standin::Reply::JSON(200, R"({"ok":false})"));
  // At 1.9 s the 2 s life still holds, so the changed reply goes unseen and the request count
  // stays at one.
  EXPECT_TRUE(hookServiceReady(ctx, dir.path(), cfg, t0.Add(std::chrono::milliseconds(1900))));
  EXPECT_EQ(srv->Requests("/healthz").size(), 1u);
  // The ready answer ends at exactly 2 s. This probe stores "not ready" stamped t0 + 2 s.
  EXPECT_FALSE(hookServiceReady(ctx, dir.path(), cfg, t0.Add(std::chrono::seconds(2))));
  standin::SetHealthReply(*srv, standin::Reply::JSON(200, R"({"ok":true})"));
  // Not ready stands for 10 s.
  EXPECT_FALSE(hookServiceReady(ctx, dir.path(), cfg, t0.Add(std::chrono::milliseconds(11900))));
  EXPECT_EQ(srv->Requests("/healthz").size(), 2u);
  // Stored at t0 + 2 s, the 10 s of "not ready" end at t0 + 12 s, so a third probe runs.
  EXPECT_TRUE(hookServiceReady(ctx, dir.path(), cfg, t0.Add(std::chrono::seconds(12))));
  // Another profile's answer is not ours.
  watch::Config other = cfg;
  other.Profile = "work";
  // The record was stamped at this same moment, so its age is zero and only the profile can rule
  // it out.
  EXPECT_FALSE(cachedHookReadiness(dir.path(), other, t0.Add(std::chrono::seconds(12))).valid);
  // A probe in flight elsewhere: not ready, without a request.
  auto lock = publock::TryAcquire(dir.path(), "hook-service");
  ASSERT_TRUE(lock);
  const size_t before = srv->Requests("/healthz").size();
  // Asked for the other profile because cfg has a valid stored answer, which would be returned
  // before the lock is tried.
  EXPECT_FALSE(hookServiceReady(ctx, dir.path(), other, t0.Add(std::chrono::seconds(12))));
  EXPECT_EQ(srv->Requests("/healthz").size(), before);
}

// One login's "not ready" is its own: another service, account or profile
// probes for itself and may wait for its reviews.
TEST(HookReadiness, ANotReadyAnswerHoldsOnlyForItsLogin) {
  auto srv = standin::StandIn::Start().value();
  testing::TempDir dir;
  const watch::Config cfg = loginOf(*srv);
  const auto ctx = base::Context::Background();
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  struct Case {
    const char* name;
    std::function<void(watch::Config&)> change;
  } cases[] = {
      {"service", [&](watch::Config& c) { c.API = srv->LocalhostBaseURL(); }},
      {"account", [](watch::Config& c) { c.AccountKey = "k2"; }},
      {"profile", [](watch::Config& c) { c.Profile = "work"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, since the round before left the other login's answer in the file.
    recordHookReadiness(dir.path(), false, cfg, t0);
    watch::Config other = cfg;
    c.change(other);
    EXPECT_FALSE(cachedHookReadiness(dir.path(), other, t0).valid);
    // The other login probes (whatever a loaded machine makes of the
    // probe's budget) and keeps its own answer.
    const size_t probes = srv->Requests("/healthz").size();
    (void)hookServiceReady(ctx, dir.path(), other, t0);
    EXPECT_EQ(srv->Requests("/healthz").size(), probes + 1);
    EXPECT_TRUE(cachedHookReadiness(dir.path(), other, t0).valid);
    // There is one file for all logins, so storing the other's answer has replaced this one.
    EXPECT_FALSE(cachedHookReadiness(dir.path(), cfg, t0).valid);
  }
}

TEST(HookReadiness, WatcherHeartbeat) {
  testing::TempDir dir;
  const base::Time now = base::Time::Unix(1'800'000'000);
  // Without a heartbeat file the watcher counts as dead.
  EXPECT_FALSE(watcherAlive(dir.path(), now));
  // A negative age is a beat ahead of now. The 5000 ms row pins the exclusive end, and the last
  // two rows lie on either side of the 5 s allowed ahead.
  struct Case {
    std::chrono::milliseconds age;
    bool alive;
  } cases[] = {{std::chrono::milliseconds(4900), true},
               {std::chrono::milliseconds(5000), false},
               {std::chrono::milliseconds(-4000), true},
               {std::chrono::milliseconds(-6000), false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(watch::Write(dir / std::string(watch::kHeartbeatFile), now.Add(-c.age)));
    EXPECT_EQ(watcherAlive(dir.path(), now), c.alive) << c.age.count();
  }
}

}  // namespace
}  // namespace velmor::hooks
