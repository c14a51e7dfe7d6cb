#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <set>

#include <fmt/format.h>

#include "http/http.h"
#include "standin/raw.h"
#include "standin/server.h"
#include "standin/tls.h"
#include "support/tempdir.h"

namespace velmor::http {
namespace transport_test {

using standin::RawServer;
using standin::Reply;
using standin::StandIn;

// Both options are forced off whatever the caller passed, so a test can only choose the others,
// such as the TLS files. EXPECT is used rather than ASSERT because a fatal assertion needs a
// function returning void.
std::unique_ptr<StandIn> startStandIn(StandIn::Options opts = {}) {
  opts.Families = false;
  opts.CheckServiceHeaders = false;
  auto s = StandIn::Start(std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<RawServer> startRaw() {
  auto s = RawServer::Start();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// ---------------------------------------------------------------- what reaches the wire

TEST(RequestChecks, ControlCharactersNeverReachTheWire) {
  // Only the allowed request at the end should get this answer; the refused ones before it must
  // never open an exchange.
  auto raw = startRaw();
  raw->Script({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  auto transport = NewNetworkTransport();
  const std::string secret = "tok-SECRET";
  struct Case {
    std::string method;
    std::string url;
    std::string name;
    std::string value;
    std::string err;
  };
  // The two values with a NUL byte give their length explicitly, 5 each, because a string built
  // from the bare literal would end at the NUL and lose the very byte under test. The expected
  // messages quote a bad method or header name with its line breaks escaped, but for a bad value
  // they name only the header.
  const Case cases[] = {
      {"GET", "/x", "Authorization", "Bearer " + secret + "\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1",
       "invalid header field value for \"Authorization\""},
      {"GET", "/x", "Authorization", "Bearer " + secret + "\nX-Injected: 1", "invalid header field value for \"Authorization\""},
      {"GET", "/x", "Authorization", "Bearer " + secret + "\rX", "invalid header field value for \"Authorization\""},
      {"GET", "/x", "Authorization", "Bearer " + secret + std::string("\0rest", 5),
       "invalid header field value for \"Authorization\""},
      {"GET", "/x", "X-Bad\r\nX-Injected", "1", "invalid header field name \"X-Bad\\r\\nX-Injected\""},
      {"GET", "/x", "Bad Name", "1", "invalid header field name \"Bad Name\""},
      {"GET /smuggled HTTP/1.1\r\nX", "/x", "X-Ok", "1", "invalid method \"GET /smuggled HTTP/1.1\\r\\nX\""},
      {"GET", "/x\r\nX-Injected: 1", "X-Ok", "1", "invalid control character in URL"},
      {"GET", std::string("/x\0/y", 5), "X-Ok", "1", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    Request req;
    req.Method = c.method;
    req.URL = raw->Origin() + c.url;
    req.Headers.Set(c.name, c.value);
    auto resp = transport->RoundTrip(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << c.err;
    EXPECT_EQ(resp.error().message(), c.err);
    // The value may be a credential, so the error must not repeat it, since errors tend to end up
    // in logs.
    EXPECT_EQ(resp.error().message().find(secret), std::string::npos);
  }
  // An error alone would not prove that nothing was sent first; the empty request list does.
  EXPECT_TRUE(raw->Requests().empty());

  // Tabs and other text stay allowed.
  Request ok;
  ok.URL = raw->Origin() + "/ok";
  ok.Headers.Set("X-Fine", "a\tb c");
  auto resp = transport->RoundTrip(base::Context::Background(), ok);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // One request in total, so this also confirms again that none of the refused cases got through.
  ASSERT_EQ(raw->Requests().size(), 1u);
  // Matching the line breaks on both sides pins the whole header line, with its tab unchanged and
  // nothing appended.
  EXPECT_NE(raw->Requests()[0].find("\r\nX-Fine: a\tb c\r\n"), std::string::npos) << raw->Requests()[0];
}

// ---------------------------------------------------------------- answer heads

TEST(AnswerHead, OnlyARealStatusLineStartsANewHeaderBlock) {
  auto raw = startRaw();
  auto transport = NewNetworkTransport();
  // This starts like a status line, but its code has twenty digits where a real one has three. A
  // parser that looked only at the "HTTP/" prefix would take it for a new answer and drop the
  // headers gathered so far.
  const std::string odd = "HTTP/1.1 99999999999999999999: x\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The odd line stands once after and once before the header that must survive. The last case is
  // the opposite: a 103 answer really is followed by a second head, so what the first one carried
  // must be gone.
  const Case cases[] = {
      {"odd line after the header",
       "HTTP/1.1 200 OK\r\nX-Velmor-Notices: abc\r\n" + odd + "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       {"X-Velmor-Notices"},
       {}},
      {"odd line before the header",
       "HTTP/1.1 200 OK\r\n" + odd + "X-Velmor-Notices: abc\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       {"X-Velmor-Notices"},
       {}},
      {"interim answer",
       "HTTP/1.1 103 Early Hints\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Velmor-Notices: abc\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       {"X-Velmor-Notices"},
       {"X-Interim"}},
  };
  for (const auto& c : cases) {
    // Each answer closes its connection, so every case starts on a new one and no leftover bytes
    // reach the next.
    raw->Script({c.answer});
    Request req;
    req.URL = raw->Origin() + "/x";
    auto resp = transport->RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200) << c.name;
    EXPECT_EQ(resp->Body, "{}") << c.name;
    // Every header listed as present carries the value "abc" in the table, which is why a single
    // constant is enough.
    for (const auto& h : c.present) EXPECT_EQ(resp->Headers.Get(h), "abc") << c.name << " " << h;
    for (const auto& h : c.absent) EXPECT_FALSE(resp->Headers.Has(h)) << c.name << " " << h;
  }
}

// ---------------------------------------------------------------- proxies

TEST(Proxy, LoopbackIsNeverProxied) {
  auto srv = startStandIn();
  srv->ScriptOrigin("GET", "/x", {Reply::JSON(200, "{}")});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "example.com", 1);
  // The no_proxy list set above does not cover loopback, so only the transport's own exclusion can
  // keep this request away from the proxy. The variables stay set through both construction and
  // call, and are removed before the first fatal assertion, which would otherwise return and leave
  // them to later tests.
  auto transport = NewNetworkTransport();
  Request req;
  req.URL = srv->Origin() + "/x";
  auto resp = transport->RoundTrip(base::Context::Background(), req);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
}

// A remote name goes through the environment's proxy unless the caller
// asked for none.
TEST(Proxy, NoProxyIgnoresTheEnvironmentsProxy) {
  auto srv = startStandIn();
  // Two replies are scripted although one should be used: if the first request wrongly went direct
  // it would succeed, and the expectation of a failure would catch it.
  srv->ScriptOrigin("GET", "/x", {Reply::JSON(200, "{}"), Reply::JSON(200, "{}")});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  const std::string resolve = fmt::format("updates.test:{}:127.0.0.1", srv->Port());
  Request req;
  req.URL = fmt::format("http://updates.test:{}/x", srv->Port());
  auto proxied = NewNetworkTransport({.ResolveForTesting = {resolve}})->RoundTrip(base::Context::Background(), req);
  auto direct =
      NewNetworkTransport({.NoProxy = true, .ResolveForTesting = {resolve}})->RoundTrip(base::Context::Background(), req);
  ::unsetenv("http_proxy");
  // The failure is the evidence that the proxy was tried, as nothing is expected to listen on port
  // 9.
  EXPECT_FALSE(proxied.has_value());
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->StatusCode, 200);
}

// The loopback entries come first and the user's list is appended unchanged, unless one of its
// elements is a star, which replaces the whole result. The star is recognised with a blank before
// it too, as in "example.com, *".
TEST(Proxy, UserExclusionsAreKeptAndAStarBypassesEveryProxy) {
  struct Case {
    const char* noProxy;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "localhost,127.0.0.0/8,::1"},
      {"example.com,.corp", "localhost,127.0.0.0/8,::1,example.com,.corp"},
      {"*", "*"},
      {"example.com, *", "*"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    // A null entry leaves the variable out altogether, which is a different case from setting it
    // to an empty string.
    if (c.noProxy) entries.push_back(std::string("no_proxy=") + c.noProxy);
    EXPECT_EQ(ProxyExclusions(base::Environment::FromEntries(entries)), c.want) << (c.noProxy ? c.noProxy : "(unset)");
  }
  // The upper-case name counts when the lower-case one is empty.
  EXPECT_EQ(ProxyExclusions(base::Environment::FromEntries({"no_proxy=", "NO_PROXY=*"})), "*");
}

// ---------------------------------------------------------------- descriptors

// Open descriptors, by number.
std::set<int> openDescriptors() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  // Without this Linux directory the set is empty, and the descriptor test then fails on its final
  // count instead of passing unnoticed.
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..". The number of the listing's own descriptor is included, although it is
    // closed by the time the set is returned.
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  }
  ::closedir(dir);
  out.erase(-1);
  return out;
}

// The local port of a TCP socket, 0 for anything else.
int localPort(int fd) {
  // This type is large enough for an address of either family. The call fails on descriptors that
  // are not sockets, such as files and pipes, and those count as port 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // Ports are stored in network byte order and need converting before they can be compared with
  // the server's port.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

TEST(Descriptors, EveryDescriptorOfTheTransportIsCloseOnExec) {
  auto srv = startStandIn();
  // Taken once the server is listening, so that its own descriptors are left out of the
  // comparison.
  const std::set<int> before = openDescriptors();
  // A fresh transport: its pooled handles and the kept-alive connection
  // stay open after the calls.
  auto transport = NewNetworkTransport();
  srv->ScriptOrigin("GET", "/x", {Reply::JSON(200, "{}"), Reply::JSON(200, "{}")});
  for (int i = 0; i < 2; ++i) {
    Request req;
    req.URL = srv->Origin() + "/x";
    ASSERT_TRUE(transport->RoundTrip(base::Context::Background(), req).has_value());
  }

  int checked = 0;
  // Client and server share this process, so both ends of a connection show up here. They differ
  // in the local port: the server's end has the port it listens on, the client's end one picked by
  // the system.
  for (int fd : openDescriptors()) {
    // The stand-in's own end of a connection is not the client's.
    if (before.contains(fd) || localPort(fd) == srv->Port()) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor
    ++checked;
    // Without this flag a program started by exec would inherit the socket and could hold the
    // connection open after the client closed it.
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " is inherited by children";
  }
  // Guards against a loop that skipped everything and so proved nothing.
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------- TLS

TEST(TLS, ServerIsVerifiedAgainstTheTrustedRoots) {
  testing::TempDir dir;
  auto pki = standin::MakeTestPKI(dir.path());
  ASSERT_TRUE(pki.has_value()) << pki.error().message();
  auto srv = startStandIn({.CertFile = pki->CertFile, .KeyFile = pki->KeyFile});
  ASSERT_NE(srv, nullptr);
  srv->ScriptOrigin("GET", "/x", {Reply::JSON(200, R"({"tls":true})")});
  Request req;
  req.URL = srv->Origin() + "/x";

  // The default transport does not know the test authority. The empty request list shows that the
  // certificate is checked before the request goes out, not after.
  auto plain = NewNetworkTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(srv->Requests().empty());

  // Same server and same request, so the added authority is the only thing that can turn the
  // failure into a success. The scripted reply is still unused at this point.
  auto trusting = NewNetworkTransport({.ExtraCAFile = pki->CAFile})->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(trusting.has_value()) << trusting.error().message();
  EXPECT_EQ(trusting->Body, R"({"tls":true})");
}

}  // namespace transport_test
}  // namespace velmor::http

namespace velmor::http {
namespace transport_test {

TEST(ContentEncoding, RawTransportsNeitherAskNorDecode) {
  // "hello" compressed with gzip.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  auto raw = startRaw();
  // Content-Length counts the compressed bytes, 25, which is also the length given when gz was
  // built. It had to be given there because the data contains zero bytes, at which a bare literal
  // would end.
  raw->Script({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\nConnection: close\r\n\r\n" + gz});
  Request req;
  req.URL = raw->Origin() + "/blob";
  auto plain = NewNetworkTransport({.DecodeContent = false})->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The body must be the compressed bytes exactly as sent, even though the answer declares its
  // encoding.
  EXPECT_EQ(plain->Body, gz);
  auto decoded = NewNetworkTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Body, "hello");
  auto seen = raw->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first letter is left out so that both "Accept-Encoding" and "accept-Encoding" match. The
  // requests are listed in the order they were made: the raw transport's first, then the decoding
  // one's.
  EXPECT_EQ(seen[0].find("ccept-Encoding"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("ccept-Encoding: gzip"), std::string::npos) << seen[1];
}

TEST(ResolveForTesting, ANameReachesTheLoopbackServerItIsGiven) {
  auto srv = startStandIn();
  srv->ScriptOrigin("GET", "/x", {Reply::JSON(200, "{\"ok\":1}")});
  Request req;
  req.URL = fmt::format("http://registry.test:{}/x", srv->Port());
  auto resp = NewNetworkTransport({.ResolveForTesting = {fmt::format("registry.test:{}:127.0.0.1", srv->Port())}})
                  ->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Body, "{\"ok\":1}");
  // Only the connection is redirected; the server still sees the requested name and port in Host,
  // not 127.0.0.1.
  EXPECT_EQ(srv->Requests("/x")[0].Header("Host"), fmt::format("registry.test:{}", srv->Port()));
}

}  // namespace transport_test
}  // namespace velmor::http
