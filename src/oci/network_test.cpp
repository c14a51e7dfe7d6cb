/*
 * Exercises the registry client's HTTP rules on values built in memory, with no server and no
 * waiting. The builders feed the cases: answer makes a bare status response, failure adds a body,
 * method and URL to one, and requestTo makes a request that already carries credentials, so a
 * redirect test can see whether they survive. Delay tests pass in one fixed time and check ranges,
 * because the back-off has jitter; the other tests compare exact texts, so a changed error message
 * fails here.
 */
#include "oci/network.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "oci/registry.h"

namespace velmor::oci {
namespace network_test {

using namespace std::chrono_literals;

// An empty retryAfter leaves the header out, so the "" case below tests a missing Retry-After and
// not a blank one.
http::Response answer(int code, std::string retryAfter = {}) {
  http::Response r;
  r.StatusCode = code;
  r.Status = std::to_string(code) + " " + std::string(http::StatusText(code));
  if (!retryAfter.empty()) r.Headers.Set("Retry-After", std::move(retryAfter));
  return r;
}

TEST(RetryDelay, RetryAfterSecondsWinAndAnythingElseFallsBackToTheBackoff) {
  const auto now = std::chrono::system_clock::now();
  // Blanks around the number do not stop it from being read as seconds.
  auto r3 = answer(503, " 3 ");
  EXPECT_EQ(retryDelay(&r3, 1, now), 3s);
  // 120 is a valid number of seconds but is cut to the 10 s ceiling.
  auto r120 = answer(503, "120");
  EXPECT_EQ(retryDelay(&r120, 1, now), 10s);
  // This number overflows a 64-bit integer. It must still count as seconds and hit the ceiling; a
  // fall back to the back-off would give 200 to 300 ms for attempt 2.
  auto huge = answer(503, "99999999999999999999999");
  EXPECT_EQ(retryDelay(&huge, 2, now), 10s);
  // A negative number, an HTTP date, a fraction and no header at all are not whole seconds.
  // Attempt 1 then waits 100 ms plus at most 50 ms, attempt 2 waits 200 ms plus at most 100 ms.
  for (std::string odd : {"-1", "Wed, 21 Oct 2026 07:28:00 GMT", "1.5", ""}) {
    auto r = answer(503, odd);
    auto first = retryDelay(&r, 1, now);
    EXPECT_GE(first, 100ms) << odd;
    EXPECT_LE(first, 150ms) << odd;
    auto second = retryDelay(&r, 2, now);
    EXPECT_GE(second, 200ms) << odd;
    EXPECT_LE(second, 300ms) << odd;
  }
  // With no previous answer there is no header to read, and the back-off applies.
  EXPECT_GE(retryDelay(nullptr, 1, now), 100ms);
}

TEST(SanitizeErrorText, OneLineOfPrintableTextCutAtACharacter) {
  // The escape byte turns into a space but the "[31m" after it is printable and stays. DEL becomes
  // a space too and is trimmed with the end.
  EXPECT_EQ(sanitizeErrorText("  bad\r\n\tthing\x1b[31m  happened\x7f "), "bad thing [31m happened");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(sanitizeErrorText("a\xff" "b"), "a\uFFFD" "b");
  std::string big(5000, 'x');
  std::string cut = sanitizeErrorText(big);
  // The ellipsis comes on top of the limit: 1024 bytes of text plus its own three.
  EXPECT_EQ(cut, std::string(1024, 'x') + "\u2026");
  // A three-byte character straddling the limit is left out whole.
  std::string straddle = std::string(1022, 'y') + "\u20ac" + "tail";
  // 1022 bytes plus the three of the euro sign make 1025, one too many, so the cut moves back to
  // 1022.
  std::string out = sanitizeErrorText(straddle);
  EXPECT_EQ(out, std::string(1022, 'y') + "\u2026");
  EXPECT_TRUE(base::ValidUTF8(out));
}

TEST(ValidatedLocation, ResolvesOntoTheRegistryAndRefusesEverythingElse) {
  struct Case {
    std::string scheme, registry, location, want, err;
  };
  const Case cases[] = {
      {"https", "reg.example", "/v2/a/blobs/uploads/1?_state=x", "https://reg.example/v2/a/blobs/uploads/1?_state=x", ""},
      {"http", "127.0.0.1:5000", "  http://127.0.0.1:5000/up/1  ", "http://127.0.0.1:5000/up/1", ""},
      {"https", "reg.example", "HTTPS://REG.example/up", "https://REG.example/up", ""},
      {"https", "reg.example", "https://other.example/up", "", "registry returned cross-origin upload location"},
      {"https", "reg.example", "https://reg.example:444/up", "", "registry returned cross-origin upload location"},
      {"https", "reg.example", "http://reg.example/up", "", "registry returned insecure upload location"},
      {"http", "127.0.0.1:5000", "http://localhost:5000/up", "", "registry returned cross-origin upload location"},
      {"https", "reg.example", "/up#frag", "", "registry returned invalid upload location"},
      {"https", "reg.example", "https://u:p@reg.example/up", "", "registry returned invalid upload location"},
      {"https", "reg.example", "http://[::1", "", "registry returned invalid upload location"},
  };
  for (const auto& c : cases) {
    auto got = validatedLocation(c.scheme, c.registry, c.location);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.location << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.location;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Loopback, NamesAndAddressesWithOrWithoutPorts) {
  for (std::string h : {"localhost", "LocalHost:5000", "127.0.0.1", "127.1.2.3:80", "::1", "[::1]", "[::1]:5000"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (std::string h : {"example.com", "10.0.0.1:5000", "128.0.0.1", "localhost.example", "[::2]:1", ""}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

http::Request requestTo(std::string url) {
  http::Request r;
  r.URL = std::move(url);
  r.Headers.Set("Authorization", "Bearer t");
  r.Headers.Set("Cookie", "c=1");
  return r;
}

TEST(SafeRedirect, EveryHopIsHeldToTheRules) {
  // via holds the requests already sent, the first one at the front; next is the one about to be
  // sent and may be changed by the call.
  std::vector<http::Request> via = {requestTo("https://reg.example/v2/a")};
  auto next = requestTo("http://reg.example/v2/b");
  EXPECT_EQ(safeRedirect(next, via).error().message(), "refusing HTTPS downgrade redirect");

  // A plain HTTP loopback registry may not send us to a remote host in
  // the clear, nor may any later hop.
  via = {requestTo("http://127.0.0.1:5000/v2/a")};
  next = requestTo("http://blobs.example/x");
  EXPECT_TRUE(safeRedirect(next, via).error().Is(ErrPlainHTTPRedirect()));
  // The step down from HTTPS and the plain HTTP rule both forbid this hop, so only the refusal is
  // checked and not its message.
  via = {requestTo("http://127.0.0.1:5000/v2/a"), requestTo("https://blobs.example/x")};
  next = requestTo("http://blobs.example/y");
  EXPECT_FALSE(safeRedirect(next, via).has_value());

  // Upgrading to HTTPS elsewhere is fine but drops credentials.
  via = {requestTo("http://127.0.0.1:5000/v2/a")};
  next = requestTo("https://blobs.example/x");
  ASSERT_TRUE(safeRedirect(next, via).has_value());
  EXPECT_FALSE(next.Headers.Has("Authorization"));
  EXPECT_FALSE(next.Headers.Has("Cookie"));

  via = {requestTo("https://reg.example/v2/a")};
  // The hosts differ in case only, which is the same origin, so the credentials stay.
  next = requestTo("https://REG.example/v2/b");
  ASSERT_TRUE(safeRedirect(next, via).has_value());
  EXPECT_TRUE(next.Headers.Has("Authorization"));

  // Ten requests have gone out, so an eleventh is refused although its origin is unchanged.
  via.assign(10, requestTo("https://reg.example/v2/a"));
  next = requestTo("https://reg.example/v2/b");
  EXPECT_EQ(safeRedirect(next, via).error().message(), "too many redirects");
}

http::Response failure(int code, std::string body, std::string url = "https://reg.example/v2/team/pkg/manifests/v1") {
  http::Response r = answer(code);
  r.Body = std::move(body);
  r.Method = "GET";
  r.URL = std::move(url);
  return r;
}

TEST(RegistryErrors, EntriesBodiesAndTheRequestTheyCameFrom) {
  // The keys "Errors" and "CODE" are matched whatever their case, the message is trimmed, and
  // detail is kept as raw JSON text.
  auto e = registryError(failure(404, R"({"Errors":[{"CODE":"MANIFEST_UNKNOWN","message":" manifest unknown ","detail":{"Tag":"v1"}}]})"));
  const auto* re = e.As<RegistryError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Operation, "get");
  EXPECT_EQ(re->Registry, "reg.example");
  EXPECT_EQ(re->Repository, "team/pkg");
  EXPECT_EQ(re->StatusCode, 404);
  ASSERT_EQ(re->Codes.size(), 1u);
  EXPECT_EQ(re->Codes[0].Detail, R"({"Tag":"v1"})");
  EXPECT_EQ(e.message(), "OCI get reg.example/team/pkg failed: 404 Not Found: MANIFEST_UNKNOWN: manifest unknown");

  // Without a body the status text serves as the detail as well, which is why it appears twice.
  EXPECT_EQ(registryError(failure(503, "")).message(),
            "OCI get reg.example/team/pkg failed: 503 Service Unavailable: 503 Service Unavailable");
  // 70000 bytes is over 64 KiB (65536). The body is then dropped as a whole, not shortened.
  auto big = failure(500, std::string(70000, 'x'));
  EXPECT_EQ(registryError(big).message(),
            "OCI get reg.example/team/pkg failed: 500 Internal Server Error: 500 Internal Server Error");
  auto truncated = failure(500, "partial");
  // A body marked as truncated is not quoted even when the part that arrived is short.
  truncated.BodyTruncated = true;
  EXPECT_EQ(registryError(truncated).As<RegistryError>()->Detail, "500 Internal Server Error");

  // A body that is not JSON is quoted as one cleaned line. The repository may have several
  // components and ends before "/blobs/".
  auto odd = failure(400, "line one\r\nline\x1b two", "https://reg.example/v2/a/b/c/blobs/uploads/x");
  odd.Method = "PUT";
  EXPECT_EQ(registryError(odd).message(), "OCI put reg.example/a/b/c failed: 400 Bad Request: line one line two");

  // With no URL the registry and repository stay empty, and the operation reads "request" although
  // the method is GET.
  auto noURL = failure(401, "", "");
  EXPECT_EQ(registryError(noURL).message(), "OCI request / failed: 401 Unauthorized: 401 Unauthorized");
}

}  // namespace network_test
}  // namespace velmor::oci
