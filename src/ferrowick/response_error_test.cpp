#include "ferrowick/response_error.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "ferrowick/client.h"
#include "standin/server.h"

namespace velmor::ferrowick {
namespace {

// Has the 8-4-4-4-12 hex form that the request id check demands; "req-1", "xyz" and "abc" in the
// cases below do not.
const std::string kRequestID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Shared by the rows for 500, 502 and 503; it must equal the hint in responseError character for
// character.
const std::string k5xxHint =
    "; the service could not complete this request; retry after it recovers and do not report the review as complete";

// Encodes one byte repeated 32 times, which gives the 43 characters an anonymous token needs
// whatever fill is.
std::string anonymousToken(unsigned char fill = 0xff) {
  return build::kAnonymousTokenPrefix +
         base::Base64Encode(std::string(32, static_cast<char>(fill)), base::Base64Variant::kRawURL);
}

// The URL has a port so that the Host checks also show the port being dropped. An empty
// requestIDHeader leaves the header unset, which makes the body's id the only source.
Response answer(int status, std::string body, std::string requestIDHeader = "") {
  Response r;
  r.StatusCode = status;
  r.Body = std::move(body);
  r.URL = "https://svc.example:8443/api/v1/x";
  if (!requestIDHeader.empty()) r.Headers.Set("X-Request-ID", requestIDHeader);
  return r;
}

TEST(IsAnonymousToken, RecognisesOnlyThePrefixWith32BytesOfRawURLBase64) {
  std::string prefix = build::kAnonymousTokenPrefix;
  // 0xfb is chosen for its encoding: three such bytes give "-_v7" in the URL-safe alphabet and
  // "+/v7" in the standard one. The kRawStd check below therefore fails on the alphabet, which
  // bytes such as 0x00 would not show.
  std::string body = base::Base64Encode(std::string(32, '\xfb'), base::Base64Variant::kRawURL);
  ASSERT_EQ(body.size(), 43u);
  std::string upper = prefix;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(IsAnonymousToken(prefix + body));
  EXPECT_TRUE(IsAnonymousToken(anonymousToken(0x00)));
  // The next three bodies miss the form by one character each: padding added, 42 characters, which
  // are too few for 32 bytes, and 44, which decode to 33.
  EXPECT_FALSE(IsAnonymousToken(prefix + body + "="));
  EXPECT_FALSE(IsAnonymousToken(prefix + body.substr(0, 42)));
  EXPECT_FALSE(IsAnonymousToken(prefix + body + "A"));
  EXPECT_FALSE(IsAnonymousToken(prefix));
  // The prefix is compared case-sensitively, so a valid body does not help an upper-case one.
  EXPECT_FALSE(IsAnonymousToken(upper + body));
  EXPECT_FALSE(IsAnonymousToken(prefix + base::Base64Encode(std::string(32, '\xfb'), base::Base64Variant::kRawStd)));
  EXPECT_FALSE(IsAnonymousToken("login-token"));
  EXPECT_FALSE(IsAnonymousToken(""));
}

// Message, Code and cause are checked separately because they do not always go together:
// "reviews_disabled" and the checksum phrase change the message yet leave Code empty, and most
// codes have no cause.
TEST(ResponseError, MessagesCodesAndCauses) {
  const std::string loginToken = "login-token-123";
  struct Case {
    const char* name;
    Response resp;
    std::string token;
    std::string message;
    std::string code;
    // With nullptr, the loop demands that neither of the two sentinels is found in the error.
    const base::Error* cause;
  };
  // A few rows need explaining. Status 599 has no reason phrase, so its message ends in a space.
  // The agent timeout replaces the status line only for 409; with 400 the code is ignored. "req-1"
  // is not a valid id, so the one in the body is used. In the last row the token is the word
  // "Service", which shows that redaction covers the status text too and not just what the server
  // sent.
  const Case cases[] = {
      {"5xx without body", answer(503, ""), "", "request failed: 503 Service Unavailable" + k5xxHint, "", nullptr},
      {"body that is not JSON", answer(502, "<html>"), "", "request failed: 502 Bad Gateway" + k5xxHint, "", nullptr},
      {"500 hint", answer(500, R"({"error":"boom"})"), "", "request failed: 500 Internal Server Error" + k5xxHint, "",
       nullptr},
      {"plain code", answer(404, R"({"error":"not_found"})"), "", "request failed: 404 Not Found: not_found",
       "not_found", nullptr},
      {"payload_too_large", answer(413, R"({"error":"payload_too_large"})"), "",
       "request failed: 413 Request Entity Too Large: payload_too_large", "payload_too_large", nullptr},
      {"unknown code", answer(400, R"({"error":"whatever"})"), "", "request failed: 400 Bad Request", "", nullptr},
      {"unknown status", answer(599, ""), "", "request failed: 599 ", "", nullptr},
      {"triage code", answer(422, R"({"error":"triage_timeout"})"), "",
       "request failed: 422 Unprocessable Entity: triage_timeout; Quick review is incomplete", "triage_timeout",
       nullptr},
      {"agent timeout 409", answer(409, R"({"error":"agent_response_timeout"})", kRequestID), "",
       "Velmor timed out waiting for the agent assessment [request_id=" + kRequestID + "]", "agent_response_timeout",
       &ErrAgentAssessmentTimeout()},
      {"agent timeout 400", answer(400, R"({"error":"agent_response_timeout"})"), "", "request failed: 400 Bad Request",
       "", nullptr},
      {"missing scope", answer(400, R"({"error":"missing_review_scope"})", kRequestID), "",
       "missing_review_scope: request failed: 400 Bad Request: missing_review_scope [request_id=" + kRequestID + "]",
       "missing_review_scope", &ErrMissingReviewScope()},
      {"request id from body when header is not one",
       answer(400, R"({"error":"missing_review_scope","request_id":")" + kRequestID + "\"}", "req-1"), "",
       "missing_review_scope: request failed: 400 Bad Request: missing_review_scope [request_id=" + kRequestID + "]",
       "missing_review_scope", &ErrMissingReviewScope()},
      {"request id of neither", answer(404, R"({"error":"not_found","request_id":"abc"})", "xyz"), "",
       "request failed: 404 Not Found: not_found", "not_found", nullptr},
      {"invalid_request with allowed field",
       answer(400, R"({"error":"invalid_request","code":"required","field":"repository"})"), "",
       "request failed: 400 Bad Request: invalid_request: required field is missing or empty (repository)",
       "invalid_request", nullptr},
      {"invalid_request with indexed field",
       answer(400, R"({"error":"invalid_request","code":"too_long","field":"comments[12].path"})"), "",
       "request failed: 400 Bad Request: invalid_request: field exceeds the length limit (comments[12].path)",
       "invalid_request", nullptr},
      {"invalid_request with other field",
       answer(400, R"({"error":"invalid_request","code":"required","field":"name"})"), "",
       "request failed: 400 Bad Request: invalid_request: required field is missing or empty", "invalid_request",
       nullptr},
      {"invalid_request detail from message",
       answer(400, R"({"error":"invalid_request","code":"x","message":"finding_id must be unique per review"})"), "",
       "request failed: 400 Bad Request: invalid_request: finding_id must be unique per review", "invalid_request",
       nullptr},
      {"invalid_request without detail", answer(400, R"({"error":"invalid_request","message":"nope"})"), "",
       "request failed: 400 Bad Request: invalid_request", "invalid_request", nullptr},
      {"reviews disabled", answer(403, R"({"error":"reviews_disabled"})"), "",
       "request failed: 403 Forbidden: hosted reviews are not enabled for this project; check your access and upload "
       "approval for this operation before retrying",
       "", nullptr},
      {"checksum mismatch", answer(400, R"({"error":"Content does not match SHA-256"})"), "",
       "request failed: 400 Bad Request: uploaded file checksum mismatch (the server may have received a truncated "
       "body)",
       "", nullptr},
      {"401 with a login", answer(401, R"({"error":"unauthorized"})"), loginToken,
       "request failed: 401 Unauthorized: unauthorized; sign in again with velmor login --device using the same "
       "service and profile",
       "unauthorized", nullptr},
      {"401 anonymous", answer(401, ""), anonymousToken(),
       std::string("request failed: 401 Unauthorized; anonymous access was rejected; check the configured service and "
                   "upload approval (") +
           build::kTroubleshootingURL + ")",
       "", nullptr},
      {"401 without token", answer(401, ""), "",
       std::string("request failed: 401 Unauthorized; anonymous access was rejected; check the configured service and "
                   "upload approval (") +
           build::kTroubleshootingURL + ")",
       "", nullptr},
      {"429", answer(429, ""), "",
       "request failed: 429 Too Many Requests; wait before retrying; a rate-limited request is not a completed review",
       "", nullptr},
      {"policy unavailable has no hint", answer(503, R"({"error":"client_policy_unavailable"})"), "",
       "request failed: 503 Service Unavailable: update policy temporarily unavailable; retry this operation later",
       "client_policy_unavailable", nullptr},
      {"token echoed in the message", answer(503, ""), "Service",
       "request failed: 503 [redacted] Unavailable" + k5xxHint, "", nullptr},
  };
  for (const auto& c : cases) {
    base::Error err = responseError(c.resp, c.token);
    // EXPECT lets the remaining rows run after a mismatch, and c.name tells which row failed.
    EXPECT_EQ(err.message(), c.message) << c.name;
    const auto* re = err.As<ResponseError>();
    // The payload is dereferenced next, so a missing one has to end the test here.
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->StatusCode, c.resp.StatusCode) << c.name;
    EXPECT_EQ(re->Code, c.code) << c.name;
    EXPECT_EQ(re->Host, "svc.example") << c.name;
    if (c.cause) {
      EXPECT_TRUE(err.Is(*c.cause)) << c.name;
    } else {
      EXPECT_FALSE(err.Is(ErrMissingReviewScope()) || err.Is(ErrAgentAssessmentTimeout())) << c.name;
    }
  }
}

TEST(ResponseError, ErrorBodyIsReadUpTo8KiB) {
  auto bodyOfSize = [](size_t n) {
    std::string b = R"({"error":"not_found")";
    // Pads with spaces to n - 1 bytes and leaves the last for the closing brace. The body is then
    // exactly n bytes and still valid JSON, so size alone decides the result.
    b.resize(n - 1, ' ');
    return b + "}";
  };
  EXPECT_EQ(responseError(answer(404, bodyOfSize(8192)), "").message(), "request failed: 404 Not Found: not_found");
  // One byte over the limit, the code is gone from the message. The request id remains because it
  // comes from the header, not the body.
  EXPECT_EQ(responseError(answer(404, bodyOfSize(8193), kRequestID), "").message(),
            "request failed: 404 Not Found [request_id=" + kRequestID + "]");
}

TEST(ResponseError, UpdateRequiredNamesTheRecommendedVersionAndKeepsNotices) {
  const std::string token = "tok-abc";
  // The first notice is valid, blocks, names a version and contains the token. The second is
  // malformed and has to be dropped. The expiry lies far ahead because responseError validates
  // notices against the current time.
  std::string body = R"({"error":"client_update_required","notice_schema":1,"notices":[)"
                     R"({"id":"cli-update-stable","revision":1,"component":"cli","kind":"update","channel":"stable",)"
                     R"("severity":"recommended","message":"update now, tok-abc","recommended_version":"2026.12.1",)"
                     R"("expires_at":"2999-01-01T00:00:00Z","blocking":true},)"
                     R"({"id":"BAD ID","revision":1,"component":"cli","severity":"info","message":"x",)"
                     R"("expires_at":"2999-01-01T00:00:00Z","blocking":false}]})";
  base::Error err = responseError(answer(426, body), token);
  // The text ends with the version because this code gets no status hint. The notice's own message
  // is not part of it and is found only in the payload.
  EXPECT_EQ(err.message(), std::string("request failed: 426 Upgrade Required: this CLI version is no longer supported "
                                       "for this operation; update Velmor using your existing installation method (") +
                               build::kUpdateURL + ") (recommended version 2026.12.1)");
  const auto* re = err.As<ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, "client_update_required");
  // Only the well-formed notice is left.
  ASSERT_EQ(re->Notices.size(), 1u);
  // Checks the notice separately, since it is redacted on its own and not along with the error
  // message.
  EXPECT_EQ(re->Notices[0].Message, "update now, [redacted]");
}

// Through the client: the error keeps its payload under the caller's
// wrapping, and the token the service echoes does not come back.
TEST(ResponseError, FoundThroughWrappingOfARealAnswer) {
  auto srv = standin::StandIn::Start({.Families = false});
  ASSERT_TRUE(srv.has_value());
  (*srv)->Script("GET", "/v1/x",
                 {standin::Reply::JSON(403, R"({"error":"insufficient_scope","message":"secret-tok"})")
                      .WithHeader("X-Request-ID", kRequestID)});
  Client client;
  client.BaseURL = (*srv)->BaseURL();
  // The token passed here is the same text the scripted answer returns in its "message" member.
  // That member is used only for "invalid_request", so for this code it does not enter the error
  // at all.
  auto st = client.getJSON(base::Context::Background(), "/v1/x", "secret-tok", nullptr);
  ASSERT_FALSE(st.has_value());
  // Wrapping puts its text in front and keeps the original error beneath, which is what lets As
  // find the payload below.
  base::Error wrapped = base::Error::Wrap(st.error(), "list findings");
  EXPECT_EQ(wrapped.message(), "list findings: request failed: 403 Forbidden: insufficient_scope [request_id=" +
                                   kRequestID +
                                   "]; check your access and upload approval for this operation before retrying");
  const auto* re = wrapped.As<ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 403);
  EXPECT_EQ(re->Code, "insufficient_scope");
  // The host is taken from the URL of the request the client really made, not from one set by
  // hand.
  EXPECT_EQ(re->Host, "127.0.0.1");
}

}  // namespace
}  // namespace velmor::ferrowick
