#include "ferrowick/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "ferrowick/client_internal.h"
#include "ferrowick/notices.h"
#include "ferrowick/response_error.h"
#include "standin/server.h"
#include "standin/tls.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using standin::StandIn;
using std::chrono::milliseconds;

std::unique_ptr<StandIn> startStandIn(StandIn::Options opts = {}) {
  opts.Families = false;
  auto s = StandIn::Start(std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// A client whose retry waits are recorded instead of slept.
struct TestClient {
  Client client;
  std::shared_ptr<apiRetryTransport> retry;
  std::shared_ptr<std::vector<milliseconds>> waits = std::make_shared<std::vector<milliseconds>>();
};

TestClient newTestClient(std::string baseURL, TransportOptions opts = {}) {
  TestClient tc;
  tc.retry = std::make_shared<apiRetryTransport>(NewNetworkTransport(std::move(opts)));
  auto waits = tc.waits;
  tc.retry->wait = [waits](const base::Context& ctx, milliseconds d) {
    waits->push_back(d);
    if (auto err = ctx.Err(); !err.empty()) return base::Status(base::Fail(err));
    return base::Ok();
  };
  tc.client.BaseURL = std::move(baseURL);
  tc.client.HTTP = newHTTPClientOver(tc.retry, 120'000ms);
  return tc;
}

std::string validNoticeEnvelope(std::string_view message) {
  return fmt::format(
      R"({{"notice_schema":1,"notices":[{{"id":"maintenance","revision":2,"component":"cli","severity":"info",)"
      R"("message":"{}","expires_at":"2999-01-01T00:00:00Z","blocking":false}}]}})",
      message);
}

// ---------------------------------------------------------------- base URL

TEST(ValidateAPIURL, AcceptsHTTPSAndLoopbackHTTPOnly) {
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://h/api", nullptr},
      {"  https://h/api  ", nullptr},
      {"HTTPS://h/api", nullptr},
      {"http://localhost:8080/api", nullptr},
      {"http://LOCALHOST/api", nullptr},
      {"http://127.0.0.1:3000", nullptr},
      {"http://127.9.8.7/api", nullptr},
      {"http://[::1]:3000/api", nullptr},
      {"http://h/api", "API URL must use HTTPS (or loopback HTTP)"},
      {"http://10.0.0.1/api", "API URL must use HTTPS (or loopback HTTP)"},
      {"http://localhost.example.com/api", "API URL must use HTTPS (or loopback HTTP)"},
      {"ftp://h", "API URL must use HTTPS (or loopback HTTP)"},
      {"https://user@h/api", "invalid API URL"},
      {"https://h/api?x=1", "invalid API URL"},
      {"https://h/api#frag", "invalid API URL"},
      {"https:///api", "invalid API URL"},
      {"", "invalid API URL"},
      {"https://h:port/api", "invalid API URL"},
  };
  for (const auto& c : cases) {
    auto st = ValidateAPIURL(c.url);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.err) << c.url;
    }
  }
}

TEST(AppBaseURL, DropsOneTrailingAPISegment) {
  EXPECT_EQ(appBaseURL("https://h/api/"), "https://h");
  EXPECT_EQ(appBaseURL("https://h/api"), "https://h");
  EXPECT_EQ(appBaseURL("https://h/v2/api"), "https://h/v2");
  EXPECT_EQ(appBaseURL("https://h/API"), "https://h/API");
  EXPECT_EQ(appBaseURL("https://h/apix"), "https://h/apix");
}

TEST(ClientOperations, RefuseABadBaseURLBeforeSending) {
  auto srv = startStandIn();
  TestClient tc = newTestClient("http://example.invalid/api");
  auto st = tc.client.getJSON(base::Context::Background(), "/v1/x", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "API URL must use HTTPS (or loopback HTTP)");
}

// ---------------------------------------------------------------- headers and notices

TEST(NoticeTransport, AddsServiceHeadersOnlyBelowTheAPIOrigin) {
  auto srv = startStandIn({.CheckServiceHeaders = false});
  // The client's base is the localhost name of the server, so that
  // 127.0.0.1 is another host.
  std::string base = srv->LocalhostBaseURL();
  std::string port = std::to_string(srv->Port());
  TestClient tc = newTestClient(base);
  auto ctx = base::Context::Background();

  struct Case {
    std::string url;
    std::string recordedPath;
    bool api;
  };
  const Case cases[] = {
      {base, "/", true},
      {"http://LOCALHOST:" + port + "/api/v1/x", "/v1/x", true},
      {"http://localhost:" + port + "/apix", "/apix", false},
      {"http://localhost:" + port + "/other", "/other", false},
      {"http://127.0.0.1:" + port + "/api/v1/x", "/v1/x", false},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    Request req;
    req.URL = c.url;
    auto resp = tc.client.Do(ctx, req);
    ASSERT_TRUE(resp.has_value()) << c.url << ": " << resp.error().message();
    auto got = srv->Requests();
    ASSERT_EQ(got.size(), 1u) << c.url;
    for (const auto& [name, value] : standin::ExpectedServiceHeaders()) {
      if (c.api) {
        EXPECT_EQ(got[0].Header(name), value) << c.url << " " << name;
      } else {
        EXPECT_FALSE(got[0].HasHeader(name) && got[0].Header(name) == value) << c.url << " " << name;
      }
    }
  }

  // Another scheme on the same host and port is another origin.
  TestClient httpsBase = newTestClient("https://localhost:" + port + "/api");
  srv->ClearRequests();
  Request req;
  req.URL = "http://localhost:" + port + "/api/v1/x";
  ASSERT_TRUE(httpsBase.client.Do(ctx, req).has_value());
  EXPECT_FALSE(srv->Requests()[0].HasHeader("X-Velmor-Protocol"));
}

TEST(NoticeTransport, CallerHeadersAreNotChanged) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  Request req = tc.client.newRequest("GET", "/v1/x", "tok");
  req.Headers.Set("User-Agent", "something-else");
  auto resp = tc.client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 404);  // the header check passed; no route
  EXPECT_EQ(req.Headers.Get("User-Agent"), "something-else");
  EXPECT_FALSE(req.Headers.Has("X-Velmor-Protocol"));
  EXPECT_EQ(srv->Requests("/v1/x")[0].Header("Authorization"), "Bearer tok");

  // The stand-in refuses API requests that lack the service headers.
  TestClient elsewhere = newTestClient("https://svc.invalid/api");
  req.URL = srv->BaseURL() + "/v1/x";
  resp = elsewhere.client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 400);
  EXPECT_NE(resp->Body.find("service header User-Agent is something-else, want velmor/"), std::string::npos) << resp->Body;
}

TEST(NoticeTransport, ConcurrentCallsKeepTheirOwnHeaders) {
  auto srv = startStandIn();
  auto client = NewClientWithBaseURL(srv->BaseURL());
  std::vector<std::thread> threads;
  std::vector<int> status(16, 0);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Request req = client.newRequest("GET", "/v1/who/" + std::to_string(i), "token-" + std::to_string(i));
      auto resp = client.Do(base::Context::Background(), req);
      status[i] = resp ? resp->StatusCode : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(status[i], 404) << i;
    auto got = srv->Requests("/v1/who/" + std::to_string(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer token-" + std::to_string(i));
  }
}

class NoticeHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = startStandIn();
    tc = newTestClient(srv->BaseURL());
    ctx = WithNoticeCollector(base::Context::Background(), dir.path(), srv->BaseURL(), nullptr);
  }

  // The notices the collector holds after one GET answered with header.
  std::vector<ClientNotice> afterAnswerWith(const std::string& header, const base::Context& c,
                                            std::string path = "/v1/x") {
    srv->Script("GET", path, {Reply::JSON(200, "{}").WithHeader("X-Velmor-Notices", header)});
    auto st = tc.client.getJSON(c, path, "secret-token", nullptr);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return NoticesFromContext(c);
  }

  testing::TempDir dir;
  std::unique_ptr<StandIn> srv;
  TestClient tc;
  base::Context ctx = base::Context::Background();
};

TEST_F(NoticeHeader, ValidHeaderReachesTheCollectorWithTokenRedacted) {
  std::string header =
      base::Base64Encode(validNoticeEnvelope("maintenance for secret-token tonight"), base::Base64Variant::kStd);
  auto notices = afterAnswerWith(header, ctx);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ID, "maintenance");
  EXPECT_EQ(notices[0].Message, "maintenance for [redacted] tonight");
}

TEST_F(NoticeHeader, HeaderLimitIsTwelveKiB) {
  // JSON may carry trailing blanks: pad the envelope so that its base64
  // form has an exact length.
  auto padded = [](size_t b64len) {
    std::string json = validNoticeEnvelope("hello");
    json.resize(b64len / 4 * 3, ' ');
    return base::Base64Encode(json, base::Base64Variant::kStd);
  };
  ASSERT_EQ(padded(12288).size(), 12288u);
  EXPECT_EQ(afterAnswerWith(padded(12288), ctx).size(), 1u);

  auto fresh = WithNoticeCollector(base::Context::Background(), dir / "other", srv->BaseURL(), nullptr);
  ASSERT_EQ(padded(12292).size(), 12292u);
  EXPECT_TRUE(afterAnswerWith(padded(12292), fresh).empty());
}

TEST_F(NoticeHeader, UndecodableHeadersAreIgnored) {
  std::string good = base::Base64Encode(validNoticeEnvelope("hello"), base::Base64Variant::kStd);
  const std::string bad[] = {
      "not base64!",
      base::Base64Encode(validNoticeEnvelope("hello"), base::Base64Variant::kRawURL) + "_",
      base::Base64Encode("{\"notice_schema\":1,\"notices\":", base::Base64Variant::kStd),
      good + "A",
  };
  for (const auto& h : bad) {
    EXPECT_TRUE(afterAnswerWith(h, ctx).empty()) << h;
  }
  // Without a collector the call just succeeds.
  srv->Script("GET", "/v1/x", {Reply::JSON(200, "{}").WithHeader("X-Velmor-Notices", good)});
  EXPECT_TRUE(tc.client.getJSON(base::Context::Background(), "/v1/x", "", nullptr).has_value());
}

TEST_F(NoticeHeader, AnswersOutsideTheAPIAreNotInspected) {
  std::string header = base::Base64Encode(validNoticeEnvelope("hello"), base::Base64Variant::kStd);
  srv->ScriptOrigin("GET", "/upload", {Reply::JSON(200, "{}").WithHeader("X-Velmor-Notices", header)});
  Request req;
  req.URL = srv->Origin() + "/upload";
  ASSERT_TRUE(tc.client.Do(ctx, req).has_value());
  EXPECT_TRUE(NoticesFromContext(ctx).empty());
}

// ---------------------------------------------------------------- retries

TEST(Retry, RetryableStatusesAreRetriedUpToThreeAttempts) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();

  srv->Script("GET", "/v1/a", {Reply::Status(503), Reply::Status(503), Reply::JSON(200, R"({"ok":true})")});
  JSONValue result;
  ASSERT_TRUE(tc.client.getJSON(ctx, "/v1/a", "", &result).has_value());
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(srv->Requests("/v1/a").size(), 3u);
  // No Retry-After: the jitter of 100 ms and then 200 ms.
  ASSERT_EQ(tc.waits->size(), 2u);
  EXPECT_GE((*tc.waits)[0], 50ms);
  EXPECT_LE((*tc.waits)[0], 100ms);
  EXPECT_GE((*tc.waits)[1], 100ms);
  EXPECT_LE((*tc.waits)[1], 200ms);

  srv->Script("GET", "/v1/b", {Reply::Status(503), Reply::Status(429), Reply::Status(503), Reply::JSON(200, "{}")});
  auto st = tc.client.getJSON(ctx, "/v1/b", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(srv->Requests("/v1/b").size(), 3u);
  const auto* re = st.error().As<ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 503);
  EXPECT_EQ(st.error().message(),
            "request failed: 503 Service Unavailable; the service could not complete this request; retry after it "
            "recovers and do not report the review as complete");
}

TEST(Retry, OnlyRepeatableRequestsAndStatusesAreRetried) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();

  srv->Script("GET", "/v1/err", {Reply::Status(500), Reply::JSON(200, "{}")});
  EXPECT_FALSE(tc.client.getJSON(ctx, "/v1/err", "", nullptr).has_value());
  EXPECT_EQ(srv->Requests("/v1/err").size(), 1u);

  srv->Script("POST", "/v1/auth/login", {Reply::Status(503), Reply::JSON(200, "{}")});
  auto st = tc.client.postJSON(ctx, "/v1/auth/login", JSONValue::object(), "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<ResponseError>()->StatusCode, 503);
  EXPECT_EQ(srv->Requests("/v1/auth/login").size(), 1u);

  srv->Script("POST", "/v1/repositories", {Reply::Status(502), Reply::JSON(200, R"({"id":"r1"})")});
  JSONValue body = {{"b", 1}, {"a", "x<y"}};
  JSONValue result;
  ASSERT_TRUE(tc.client.postJSON(ctx, "/v1/repositories", body, "tok", &result).has_value());
  EXPECT_EQ(result["id"], "r1");
  auto sent = srv->Requests("/v1/repositories");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body, R"({"b":1,"a":"x\u003cy"})");
  EXPECT_EQ(sent[1].Body, sent[0].Body);
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer tok");
}

TEST(Retry, RetryAfterHeaderSetsTheWait) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  tc.retry->jitter = [](milliseconds) { return 77ms; };
  srv->Script("GET", "/v1/x",
              {Reply::Status(429).WithHeader("Retry-After", "120"), Reply::Status(503).WithHeader("Retry-After", "3.5"),
               Reply::JSON(200, "{}")});
  ASSERT_TRUE(tc.client.getJSON(base::Context::Background(), "/v1/x", "", nullptr).has_value());
  EXPECT_EQ(*tc.waits, (std::vector<milliseconds>{10'000ms, 77ms}));
}

TEST(Retry, RetryAfterDateLongPastRetriesAtOnce) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  srv->Script("GET", "/v1/auth/whoami",
              {Reply::Status(503).WithHeader("Retry-After", "Mon, 01 Jan 0001 00:00:00 GMT"), Reply::JSON(200, "{}")});
  ASSERT_TRUE(tc.client.getJSON(base::Context::Background(), "/v1/auth/whoami", "", nullptr).has_value());
  EXPECT_EQ(*tc.waits, (std::vector<milliseconds>{0ms}));
}

TEST(Retry, DroppedConnectionIsRetried) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  Reply drop = Reply::JSON(200, R"({"partial":)");
  drop.Drop = true;
  srv->Script("GET", "/v1/x", {drop, Reply::JSON(200, R"({"ok":1})")});
  JSONValue result;
  auto st = tc.client.getJSON(base::Context::Background(), "/v1/x", "", &result);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(result["ok"], 1);
  EXPECT_EQ(srv->Requests("/v1/x").size(), 2u);
}

TEST(Retry, RetryAfterValues) {
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"0", 0ms},
      {"7", 7'000ms},
      {" 7 ", 7'000ms},
      {"120", 10'000ms},
      {"99999999999999999999999", 10'000ms},
      {"3.5", std::nullopt},
      {"-1", std::nullopt},
      {"7s", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5'000ms},
      {"Tuesday, 14-Nov-23 22:13:24 GMT", 4'000ms},
      {"Tue Nov 14 22:13:23 2023", 3'000ms},
      {"Tue, 14 Nov 2023 22:20:00 GMT", 10'000ms},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0ms},
      // Dates beyond the clock's range saturate.
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0ms},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 10'000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiRetryAfterDelay(c.value, now), c.want) << c.value;
  }
}

TEST(Retry, JitterStaysWithinHalfAndWhole) {
  for (int i = 0; i < 200; ++i) {
    auto d = boundedAPIRetryJitter(100ms);
    ASSERT_GE(d, 50ms);
    ASSERT_LE(d, 100ms);
  }
  EXPECT_EQ(boundedAPIRetryJitter(0ms), 0ms);
}

// ---------------------------------------------------------------- cancellation and limits

TEST(Cancellation, EndsTheWaitBetweenAttempts) {
  auto srv = startStandIn();
  auto client = NewClientWithBaseURL(srv->BaseURL());
  srv->Script("GET", "/v1/x",
              {Reply::Status(503).WithHeader("Retry-After", "10"), Reply::Status(503).WithHeader("Retry-After", "10"),
               Reply::JSON(200, "{}")});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    while (srv->Requests("/v1/x").empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = client.getJSON(ctx, "/v1/x", "", nullptr);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().message();
  EXPECT_EQ(st.error().As<ResponseError>(), nullptr);
  EXPECT_EQ(srv->Requests("/v1/x").size(), 1u);
}

TEST(Cancellation, EndsASlowAnswer) {
  auto srv = startStandIn();
  auto client = NewClientWithBaseURL(srv->BaseURL());
  srv->Script("GET", "/v1/slow", {Reply::JSON(200, "{}").WithDelay(60s)});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    while (srv->Requests("/v1/slow").empty()) std::this_thread::sleep_for(5ms);
    c();
  });
  auto st = client.getJSON(ctx, "/v1/slow", "", nullptr);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().message();
  EXPECT_EQ(st.error().message(), "Get \"" + srv->BaseURL() + "/v1/slow\": context canceled");
}

TEST(Cancellation, PerCallTimeLimitEndsASlowAnswer) {
  auto srv = startStandIn();
  Client client;
  client.BaseURL = srv->BaseURL();
  client.HTTP = newHTTPClientWithTimeout(200ms);
  srv->Script("GET", "/v1/slow", {Reply::JSON(200, "{}").WithDelay(60s)});
  auto st = client.getJSON(base::Context::Background(), "/v1/slow", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded())) << st.error().message();
  // A retryable GET is not retried past the deadline.
  EXPECT_LE(srv->Requests("/v1/slow").size(), 1u);
}

TEST(DecodeLimited, AnswersAreBoundToOneMiB) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();
  auto jsonOfSize = [](size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };

  srv->Script("GET", "/v1/max", {Reply::JSON(200, jsonOfSize(1048576))});
  JSONValue result;
  auto st = tc.client.getJSON(ctx, "/v1/max", "", &result);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(result.get<std::string>().size(), 1048574u);

  srv->Script("GET", "/v1/over", {Reply::JSON(200, jsonOfSize(1048577))});
  st = tc.client.getJSON(ctx, "/v1/over", "", &result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "API response exceeds 1 MiB limit");

  srv->Script("GET", "/v1/bad", {Reply::JSON(200, "{\"a\":")});
  EXPECT_FALSE(tc.client.getJSON(ctx, "/v1/bad", "", &result).has_value());
}

TEST(DecodeLimited, ErrorBodiesAreReadFromAtMost8KiB) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();
  std::string big = R"({"error":"not_found","pad":")" + std::string(100'000, 'x') + "\"}";
  srv->Script("GET", "/v1/e", {Reply::JSON(404, big), Reply::JSON(404, big)});
  auto resp = tc.client.Do(ctx, tc.client.newRequest("GET", "/v1/e", ""));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Body.size(), 8193u);
  EXPECT_TRUE(resp->BodyTruncated);
  auto st = tc.client.getJSON(ctx, "/v1/e", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "request failed: 404 Not Found");
}

TEST(PostJSON, AnswerWithoutBodyIsFineWhenNoResultIsWanted) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();
  srv->Script("POST", "/v1/x", {Reply::Status(204), Reply::Status(204)});
  EXPECT_TRUE(tc.client.postJSON(ctx, "/v1/x", {{"k", "v"}}, "", nullptr).has_value());
  JSONValue result;
  EXPECT_FALSE(tc.client.postJSON(ctx, "/v1/x", {{"k", "v"}}, "", &result).has_value());
  // No token, no Authorization header.
  EXPECT_FALSE(srv->Requests("/v1/x")[0].HasHeader("Authorization"));
}

TEST(ExchangeErrors, ATokenThatWouldSplitTheRequestIsNeverSent) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  const std::string token = "tok-SECRET\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1";
  auto st = tc.client.getJSON(base::Context::Background(), "/v1/x", token, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Get \"" + srv->BaseURL() + "/v1/x\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(srv->Requests().empty());
  EXPECT_TRUE(tc.waits->empty());
}

TEST(ExchangeErrors, NameMethodAndURLAndAreNotRetriedWhenRefused) {
  auto srv = startStandIn();
  std::string base = srv->BaseURL();
  srv->Stop();
  TestClient tc = newTestClient(base);
  auto st = tc.client.postJSON(base::Context::Background(), "/v1/repositories", JSONValue::object(), "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("Post \"" + base + "/v1/repositories\": ")) << st.error().message();
  EXPECT_TRUE(tc.waits->empty());
}

// ---------------------------------------------------------------- redirects

TEST(Redirects, FollowedOnlyWithinSchemeAndHost) {
  auto srv = startStandIn();
  auto other = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  auto ctx = base::Context::Background();

  srv->Script("GET", "/v1/x", {Reply::Redirect(srv->BaseURL() + "/v1/y")});
  srv->Script("GET", "/v1/y", {Reply::Redirect("z", 307)});
  srv->Script("GET", "/v1/z", {Reply::JSON(200, R"({"at":"z"})")});
  JSONValue result;
  auto st = tc.client.getJSON(ctx, "/v1/x", "tok", &result);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(result["at"], "z");
  auto last = srv->Requests("/v1/z");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Header("Authorization"), "Bearer tok");

  // A 307 repeats the POST with its body.
  srv->Script("POST", "/v1/p", {Reply::Redirect(srv->BaseURL() + "/v1/q", 307)});
  srv->Script("POST", "/v1/q", {Reply::JSON(200, "{}")});
  ASSERT_TRUE(tc.client.postJSON(ctx, "/v1/p", {{"n", 1}}, "", nullptr).has_value());
  EXPECT_EQ(srv->Requests("/v1/q")[0].Body, R"({"n":1})");

  // The error quotes the target without user information, query or
  // fragment: a reflected secret must not reach the terminal.
  struct Case {
    std::string target;
    std::string shown;
  };
  const Case refused[] = {
      {srv->LocalhostBaseURL() + "/v1/y", srv->LocalhostBaseURL() + "/v1/y"},
      {other->BaseURL() + "/v1/y", other->BaseURL() + "/v1/y"},
      {"http://127.0.0.2:1/x?token=tok-SECRET-123", "http://127.0.0.2:1/x"},
      {"http://user:tok-SECRET-123@127.0.0.2:1/x#tok-SECRET-123", "http://127.0.0.2:1/x"},
  };
  for (const auto& c : refused) {
    srv->Script("GET", "/v1/r", {Reply::Redirect(c.target)});
    auto err = tc.client.getJSON(ctx, "/v1/r", "", nullptr);
    ASSERT_FALSE(err.has_value()) << c.target;
    EXPECT_EQ(err.error().message(), "Get \"" + c.shown + "\": refusing cross-origin API redirect");
  }
  EXPECT_TRUE(other->Requests().empty());
}

TEST(Redirects, TenthRedirectIsRefused) {
  auto srv = startStandIn();
  TestClient tc = newTestClient(srv->BaseURL());
  std::vector<Reply> loop(20, Reply::Redirect(srv->BaseURL() + "/v1/loop"));
  srv->Script("GET", "/v1/loop", loop);
  auto st = tc.client.getJSON(base::Context::Background(), "/v1/loop", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().ends_with(": too many redirects")) << st.error().message();
  EXPECT_EQ(srv->Requests("/v1/loop").size(), 10u);

  // Nine redirects are still followed.
  srv->ClearRequests();
  std::vector<Reply> nine(9, Reply::Redirect(srv->BaseURL() + "/v1/nine"));
  nine.push_back(Reply::JSON(200, "{}"));
  srv->Script("GET", "/v1/nine", nine);
  EXPECT_TRUE(tc.client.getJSON(base::Context::Background(), "/v1/nine", "", nullptr).has_value());
  EXPECT_EQ(srv->Requests("/v1/nine").size(), 10u);
}

// ---------------------------------------------------------------- TLS

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = standin::MakeTestPKI(dir.path());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pki = *p;
    srv = startStandIn({.CertFile = pki.CertFile, .KeyFile = pki.KeyFile});
    ASSERT_NE(srv, nullptr);
  }
  testing::TempDir dir;
  standin::TestPKI pki;
  std::unique_ptr<StandIn> srv;
};

TEST_F(TLS, DowngradeRedirectIsRefused) {
  auto plain = startStandIn();
  srv->Script("GET", "/v1/x", {Reply::Redirect(plain->BaseURL() + "/v1/x")});
  TestClient tc = newTestClient(srv->BaseURL(), {.ExtraCAFile = pki.CAFile});
  auto st = tc.client.getJSON(base::Context::Background(), "/v1/x", "", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Get \"" + plain->BaseURL() + "/v1/x\": refusing HTTPS downgrade redirect");
  EXPECT_TRUE(plain->Requests().empty());
}

}  // namespace
}  // namespace velmor::ferrowick
