/*
 * Tests URL redaction, redirects, streamed request bodies, file sinks and cancellation against a
 * scripted local server. A test scripts replies per method and path, sends a request through a
 * Client or straight through the transport, and then checks both the answer and what the server
 * recorded. URLs carry the marker tok-SECRET where a token could sit, so that a text comparison
 * fails if it leaks into a message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "http/http.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor::http {
namespace client_test {

using namespace std::chrono_literals;
using standin::Reply;
using standin::StandIn;

// Gives null after a failed start and records the failure, but doesn't stop the calling test.
std::unique_ptr<StandIn> startStandIn() {
  auto s = StandIn::Start({.CheckServiceHeaders = false, .Families = false});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The long timeout is a backstop; the tests are not meant to reach it.
Client followingClient(RedirectPolicy policy) {
  return Client(NewNetworkTransport(), {.Timeout = 120s, .Redirect = std::move(policy)});
}

// ---------------------------------------------------------------- redaction

TEST(RedactURL, KeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/api/v1/x", "https://h/api/v1/x"},
      {"https://h:8443/p?token=tok-SECRET", "https://h:8443/p"},
      {"https://user:tok-SECRET@h/p", "https://h/p"},
      {"https://a@b:tok-SECRET@h", "https://h"},
      {"http://h/p#tok-SECRET", "http://h/p"},
      {"http://h?x=1/y@z", "http://h"},
      {"/relative?tok-SECRET", "/relative"},
      {"http://[::1]:80/p?q", "http://[::1]:80/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- redirects

TEST(Redirects, WithoutAPolicyTheRedirectIsTheAnswer) {
  auto srv = startStandIn();
  // /b gets no script because the client must not ask for it.
  srv->ScriptOrigin("GET", "/a", {Reply::Redirect(srv->Origin() + "/b")});
  Client client(NewNetworkTransport(), {.Timeout = 120s});
  Request req;
  req.URL = srv->Origin() + "/a";
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 302);
  // The request log shows that the redirect was not followed, which the status alone would not
  // prove.
  EXPECT_TRUE(srv->Requests("/b").empty());
}

TEST(Redirects, PolicySeesTheChainAndEditsTheNextRequest) {
  auto srv = startStandIn();
  // The first Location is relative and the second absolute, so both ways of resolving the target
  // are covered.
  srv->ScriptOrigin("GET", "/a", {Reply::Redirect("/b")});
  srv->ScriptOrigin("GET", "/b", {Reply::Redirect(srv->Origin() + "/c", 307)});
  srv->ScriptOrigin("GET", "/c", {Reply::JSON(200, "{}")});
  std::vector<std::vector<std::string>> chains;
  Client client = followingClient([&](Request& next, std::span<const Request> via) -> base::Status {
    std::vector<std::string> urls;
    for (const auto& r : via) urls.push_back(r.URL);
    urls.push_back(next.URL);
    // Each call records the chain as the policy saw it: the requests already sent, then the one
    // about to go out.
    chains.push_back(urls);
    next.Headers.Del("Authorization");
    return base::Ok();
  });
  Request req;
  req.URL = srv->Origin() + "/a";
  req.Headers.Set("Authorization", "Bearer t");
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->URL, srv->Origin() + "/c");
  const std::string o = srv->Origin();
  // Two redirects mean two policy calls, and the second sees one more request than the first.
  EXPECT_EQ(chains, (std::vector<std::vector<std::string>>{{o + "/a", o + "/b"}, {o + "/a", o + "/b", o + "/c"}}));
  // The policy edits next only, so the first request keeps its header and the second goes out
  // without it.
  EXPECT_TRUE(srv->Requests("/a")[0].HasHeader("Authorization"));
  EXPECT_FALSE(srv->Requests("/b")[0].HasHeader("Authorization"));
}

TEST(Redirects, LimitsAndRefusalsQuoteTheRedactedTarget) {
  auto srv = startStandIn();
  Client client = followingClient(CheckRedirectLimits);
  auto ctx = base::Context::Background();

  // Twenty replies are more than the client may use, so the limit ends the loop and not a lack of
  // replies.
  std::vector<Reply> loop(20, Reply::Redirect(srv->Origin() + "/loop?n=tok-SECRET"));
  srv->ScriptOrigin("GET", "/loop", loop);
  Request req;
  req.URL = srv->Origin() + "/loop";
  auto resp = client.Do(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrTooManyRedirects()));
  EXPECT_EQ(resp.error().message(), "Get \"" + srv->Origin() + "/loop\": too many redirects");
  // The policy refuses once ten requests are in via, so the eleventh never reaches the server.
  EXPECT_EQ(srv->Requests("/loop").size(), 10u);

  // A Location that does not parse is quoted without its query.
  srv->ScriptOrigin("POST", "/bad", {Reply::Redirect("http://h:port?token=tok-SECRET")});
  req.Method = "POST";
  req.URL = srv->Origin() + "/bad";
  resp = client.Do(ctx, req);
  ASSERT_FALSE(resp.has_value());
  // Two URLs appear here: the outer one is the request that was redirected, the inner one the
  // Location that failed to parse. Post shows how the method is written in errors.
  EXPECT_EQ(resp.error().message(), "Post \"" + srv->Origin() +
                                        "/bad\": failed to parse Location header: parse \"http://h:port\": invalid "
                                        "port \":port\" after host");
}

// ---------------------------------------------------------------- streamed request bodies

TEST(Bodies, StreamedBodiesAreSentWithOrWithoutALength) {
  auto srv = startStandIn();
  Client client(NewNetworkTransport(), {.Timeout = 120s});
  // Large enough that a reader handing out only its first buffer would be noticed when the bodies
  // are compared.
  const std::string data(300'000, 'q');

  srv->ScriptOrigin("PUT", "/known", {Reply::Status(201)});
  Request req;
  req.Method = "PUT";
  req.URL = srv->Origin() + "/known";
  req.Source = StringBody(data);
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 201);
  auto got = srv->Requests("/known");
  ASSERT_EQ(got.size(), 1u);
  // The length comes from the source, as the test sets no such header.
  EXPECT_EQ(got[0].Header("Content-Length"), "300000");
  EXPECT_EQ(got[0].Body, data);

  // Unknown length: chunked.
  srv->ScriptOrigin("POST", "/chunked", {Reply::Status(204)});
  req.Method = "POST";
  req.URL = srv->Origin() + "/chunked";
  // Only the length is cleared. The same source is opened a second time and must give all the data
  // again.
  req.Source.Length.reset();
  resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  got = srv->Requests("/chunked");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got[0].Body, data);
}

TEST(Bodies, ARedirectThatKeepsTheBodyOpensItAgain) {
  auto srv = startStandIn();
  testing::TempDir dir;
  std::string path = dir / "body";
  ASSERT_TRUE(base::WriteFileAtomic(path, "file body", {}).has_value());
  // 307 keeps method and body, so the file is needed for both requests.
  srv->ScriptOrigin("PUT", "/a", {Reply::Redirect("/b", 307)});
  srv->ScriptOrigin("PUT", "/b", {Reply::Status(201)});
  Client client = followingClient(CheckRedirectLimits);
  Request req;
  req.Method = "PUT";
  req.URL = srv->Origin() + "/a";
  req.Source = FileBody(path);
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(srv->Requests("/a")[0].Body, "file body");
  // A reader left at the end of the file would have sent an empty body here; each hop has to open
  // the source anew.
  EXPECT_EQ(srv->Requests("/b")[0].Body, "file body");
}

TEST(Bodies, AFileBodyMustBeARegularFile) {
  auto srv = startStandIn();
  testing::TempDir dir;
  std::string fifo = dir / "fifo";
  // Opening a FIFO for reading normally waits for a writer, so a careless open would hang this
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string target = dir / "target";
  ASSERT_TRUE(base::WriteFileAtomic(target, "x", {}).has_value());
  std::string link = dir / "link";
  // The link points to a regular file, so a refusal must be due to the link itself.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto transport = NewNetworkTransport();
  for (const std::string& path : {fifo, link}) {
    // FileBody does not report the problem itself. It leaves the length unset, and the error
    // appears when the transport opens the body.
    Request req;
    req.Method = "PUT";
    req.URL = srv->Origin() + "/x";
    req.Source = FileBody(path);
    auto resp = transport->RoundTrip(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << path;
    EXPECT_NE(resp.error().message().find(path), std::string::npos) << resp.error().message();
  }
  // The body is opened before anything is sent, so the server sees no request for either path.
  EXPECT_TRUE(srv->Requests().empty());
}

// ---------------------------------------------------------------- answer sinks

TEST(Sinks, ASuccessGoesToTheFileAndItsHashAnErrorStaysInMemory) {
  auto srv = startStandIn();
  testing::TempDir dir;
  const std::string layer(2'000'000, 'L');
  srv->ScriptOrigin("GET", "/blob", {Reply::JSON(200, layer)});
  srv->ScriptOrigin("GET", "/missing", {Reply::JSON(404, R"({"errors":[]})")});
  auto transport = NewNetworkTransport();

  auto fd = base::Open(dir / "blob", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value());
  // The limit equals the body size, which must still pass: the sink refuses only what goes beyond
  // it.
  auto sink = std::make_shared<FileSink>(fd->get(), layer.size());
  Request req;
  req.URL = srv->Origin() + "/blob";
  req.Sink = sink;
  auto resp = transport->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_TRUE(resp->BodyInSink);
  EXPECT_TRUE(resp->Body.empty());
  EXPECT_EQ(sink->Size(), layer.size());
  // The sink hashes while it writes, so the digest is ready without reading the file back.
  EXPECT_EQ(sink->Digest(), base::Sha256(layer));
  EXPECT_EQ(base::ReadFile(dir / "blob").value(), layer);

  req.URL = srv->Origin() + "/missing";
  // A new sink on the same descriptor. Begin declines a 404, so the body comes back in the
  // response, where a caller can read the error.
  req.Sink = std::make_shared<FileSink>(fd->get(), layer.size());
  resp = transport->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_FALSE(resp->BodyInSink);
  EXPECT_EQ(resp->Body, R"({"errors":[]})");
}

TEST(Sinks, ABodyOverTheLimitFailsTheCall) {
  auto srv = startStandIn();
  testing::TempDir dir;
  // One byte over the limit, the smallest body that has to fail.
  srv->ScriptOrigin("GET", "/big", {Reply::JSON(200, std::string(100'001, 'x'))});
  auto fd = base::Open(dir / "big", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value());
  Request req;
  req.URL = srv->Origin() + "/big";
  req.Sink = std::make_shared<FileSink>(fd->get(), 100'000);
  auto resp = NewNetworkTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  // There is no Get prefix with a URL, because the transport is called directly and Client adds
  // that text.
  EXPECT_EQ(resp.error().message(), "body exceeds 100000 byte limit");
}

// Drives the sink by hand, without a server, as a repeated attempt would: a second Begin has to
// undo the first answer.
TEST(Sinks, EveryAnswerStartsTheFileOver) {
  testing::TempDir dir;
  auto fd = base::Open(dir / "f", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value());
  FileSink sink(fd->get(), 100);
  Response ok;
  ok.StatusCode = 200;
  ASSERT_TRUE(sink.Begin(ok).value());
  // Longer than the second text on purpose. Without truncation the file would end up as "wholeal
  // answer".
  ASSERT_TRUE(sink.Write("partial answer").has_value());
  ASSERT_TRUE(sink.Begin(ok).value());
  ASSERT_TRUE(sink.Write("whole").has_value());
  EXPECT_EQ(sink.Size(), 5u);
  // The hash has to restart too, or it would cover both texts.
  EXPECT_EQ(sink.Digest(), base::Sha256("whole"));
  EXPECT_EQ(base::ReadFile(dir / "f").value(), "whole");
}

// ---------------------------------------------------------------- cancellation

TEST(Cancellation, EndsAStalledCallAtOnce) {
  auto srv = startStandIn();
  // The delay is far longer than the test should take, so a cancel that only worked after the
  // reply would show as a long wait.
  srv->ScriptOrigin("GET", "/slow", {Reply::JSON(200, "{}").WithDelay(60s)});
  Client client(NewNetworkTransport(), {.Timeout = 120s});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Waits until the server has logged the request, so that the cancel hits a call already under
  // way and not one yet to start.
  std::thread canceller([&, c = cancel] {
    while (srv->Requests("/slow").empty()) std::this_thread::sleep_for(5ms);
    c();
  });
  Request req;
  req.URL = srv->Origin() + "/slow?token=tok-SECRET";
  auto resp = client.Do(ctx, req);
  // Joins before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled()));
  // The cancel passes through the same formatter as other errors, so the query is missing here
  // too.
  EXPECT_EQ(resp.error().message(), "Get \"" + srv->Origin() + "/slow\": context canceled");
}

}  // namespace client_test
}  // namespace velmor::http
