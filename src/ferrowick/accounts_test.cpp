/*
 * Runs the account calls against a local test server and checks both ends: the requests it
 * received and the results the caller gets. The fixture provides srv, client and ctx, and only()
 * fetches a recorded request by its path. Tests steer the server through SetDeviceFlow and
 * SetBrowserLogin, or replace an answer with Script. Logins obtained in a test are put to use in
 * later calls, so the tests follow whole flows as well as single requests. BrowserLoginURL and
 * PollInterval send nothing and are tested without the fixture.
 */
#include "ferrowick/accounts.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "ferrowick/endpoint_test_fixture.h"
#include "ferrowick/response_error.h"
#include "standin/accounts.h"
#include "standin/server.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using standin::StandIn;

using AccountsTest = EndpointTest;

// Default options show which members are omitted when empty; the full set shows the names and
// order of all four.
TEST_F(AccountsTest, BeginLoginSendsOptionsWithoutCredential) {
  struct Case {
    LoginOptions opts;
    // Compared as text, so member order and spacing matter too.
    const char* body;
  };
  const Case cases[] = {
      {{}, R"({"review_uploads":false})"},
      {{.ReviewUploads = true, .Name = "laptop", .CI = true, .Team = "core"},
       R"({"review_uploads":true,"name":"laptop","ci":true,"team":"core"})"},
  };
  for (const auto& c : cases) {
    // Drops the request of the previous case, so that only() sees just the one made below.
    srv->ClearRequests();
    auto dl = BeginLogin(client, ctx, c.opts);
    ASSERT_TRUE(dl.has_value()) << dl.error().message();
    const auto req = only("/v1/auth/device/code");
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // There is no login yet at this point, so no bearer token may be sent.
    EXPECT_FALSE(req.HasHeader("Authorization"));

    EXPECT_FALSE(dl->DeviceCode.empty());
    EXPECT_FALSE(dl->UserCode.empty());
    EXPECT_EQ(dl->VerificationURI, srv->Origin() + "/cli/authorize");
    // The complete address already carries the user code, so the user need not type it.
    EXPECT_EQ(dl->VerificationURIComplete, dl->VerificationURI + "?code=" + dl->UserCode);
    EXPECT_EQ(dl->ExpiresIn, 600);
    EXPECT_EQ(dl->Interval, 1);
  }
}

// With PendingPolls at 2, the first two polls fail and the third returns the token. A second login
// is then refused.
TEST_F(AccountsTest, DevicePollingFollowsTheUsersDecision) {
  // Pending answers carry a code that callers keep polling on; only a
  // refusal is reported as access_denied.
  standin::SetDeviceFlow(*srv, {.PendingPolls = 2});
  auto dl = BeginLogin(client, ctx, {});
  ASSERT_TRUE(dl.has_value());
  for (int i = 0; i < 2; ++i) {
    auto pending = PollToken(client, ctx, dl->DeviceCode);
    ASSERT_FALSE(pending.has_value());
    // A pending login has to arrive as a ResponseError, so that callers can tell it from a failed
    // connection.
    const ResponseError* re = responseErrorOf(pending.error());
    ASSERT_NE(re, nullptr) << pending.error().message();
    EXPECT_EQ(re->StatusCode, 400);
    // This is what separates waiting from refusal: the code is empty here and access_denied
    // further down.
    EXPECT_EQ(re->Code, "");
  }
  auto tok = PollToken(client, ctx, dl->DeviceCode);
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_FALSE(tok->Token.empty());
  EXPECT_EQ(tok->ClientID, "velmor-cli");
  EXPECT_EQ(tok->Namespace, "standin");
  EXPECT_EQ(tok->Team, "standin");
  EXPECT_EQ(srv->Requests("/v1/auth/device/token").back().Body,
            R"({"device_code":")" + dl->DeviceCode + R"("})");
  EXPECT_FALSE(srv->Requests("/v1/auth/device/token").back().HasHeader("Authorization"));

  // Shows that the token obtained by polling is accepted as a credential.
  auto who = Whoami(client, ctx, tok->Token);
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->Email, standin::kDefaultEmail);

  // The outcome is changed before a new BeginLogin, so the refusal belongs to a device code of its
  // own.
  standin::SetDeviceFlow(*srv, {.Outcome = standin::LoginOutcome::kDenied});
  auto denied = BeginLogin(client, ctx, {});
  ASSERT_TRUE(denied.has_value());
  auto refused = PollToken(client, ctx, denied->DeviceCode);
  ASSERT_FALSE(refused.has_value());
  // The assertion has to precede the dereference below, since responseErrorOf gives null for other
  // errors.
  ASSERT_NE(responseErrorOf(refused.error()), nullptr);
  EXPECT_EQ(responseErrorOf(refused.error())->Code, "access_denied");
}

// 1000 pending polls are far more than the test makes, so the success of the second poll can only
// come from opening the page.
TEST_F(AccountsTest, OpeningTheApprovalPageApprovesAPendingCode) {
  standin::SetDeviceFlow(*srv, {.PendingPolls = 1000});
  auto dl = BeginLogin(client, ctx, {});
  ASSERT_TRUE(dl.has_value());
  EXPECT_FALSE(PollToken(client, ctx, dl->DeviceCode).has_value());

  // Fetched through a bare transport, the way a browser would open it, without going through the
  // client.
  auto page = NewNetworkTransport()->RoundTrip(ctx, Request{.URL = dl->VerificationURIComplete});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->StatusCode, 200);
  EXPECT_TRUE(PollToken(client, ctx, dl->DeviceCode).has_value());
}

// The three replies lack a token in different ways: an empty string, another member only, and an
// empty object. All have status 200, so the refusal comes from tokenAnswer and not from the HTTP
// status.
TEST_F(AccountsTest, LoginAnswerWithoutTokenIsRefused) {
  srv->Script("POST", "/v1/auth/device/token", {Reply::JSON(200, R"({"scope":"cli","token":""})")});
  srv->Script("POST", "/v1/auth/login", {Reply::JSON(200, R"({"client_id":"x"})")});
  srv->Script("POST", "/v1/auth/cli/exchange", {Reply::JSON(200, "{}")});
  auto poll = PollToken(client, ctx, "dc");
  auto password = LoginWithPassword(client, ctx, {.EmailAddress = "a@b", .Password = "p"});
  auto exchange = ExchangeCode(client, ctx, "c", "v", "http://127.0.0.1:1/cb");
  // Pointers avoid copying the results and allow one loop, as the three calls return the same
  // type.
  for (const auto* r : {&poll, &password, &exchange}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "login response did not include a token");
  }
}

// Only EmailAddress is set, yet the body holds the address under both names; ci and team are
// omitted as empty.
TEST_F(AccountsTest, PasswordLoginSendsTheAddressTwice) {
  auto tok = LoginWithPassword(client, ctx, {.EmailAddress = standin::kDefaultEmail,
                                             .Password = standin::kDefaultPassword,
                                             .Name = "box"});
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_FALSE(tok->Token.empty());
  // In the format string {{ and }} stand for literal braces, and {0} is used twice for the
  // repeated address.
  EXPECT_EQ(only("/v1/auth/login").Body,
            fmt::format(R"({{"email_address":"{0}","email":"{0}","password":"{1}","name":"box"}})",
                        standin::kDefaultEmail, standin::kDefaultPassword));

  // A 401 stays a ResponseError here; only Whoami turns that status into ErrNotLoggedIn.
  auto wrong = LoginWithPassword(client, ctx, {.EmailAddress = standin::kDefaultEmail, .Password = "nope"});
  ASSERT_FALSE(wrong.has_value());
  const ResponseError* re = responseErrorOf(wrong.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 401);
  EXPECT_EQ(re->Code, "unauthorized");
  EXPECT_TRUE(wrong.error().message().starts_with("request failed: 401 Unauthorized: unauthorized; anonymous access"))
      << wrong.error().message();
}

TEST(BrowserLoginURL, PlacesTheLoginParametersOnTheWebOrigin) {
  Client c{.BaseURL = "https://h/api"};
  auto plain = BrowserLoginURL(c, {.RedirectURI = "http://127.0.0.1:5000/callback/x",
                                   .State = "st1",
                                   .CodeChallenge = "ch1"});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain,
            "https://h/login?cli=true&code_challenge=ch1&code_challenge_method=S256"
            "&next=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback%2Fx"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback%2Fx&state=st1");

  // Covers a longer path with a trailing slash, the three optional parameters, and a space encoded
  // as a plus sign.
  auto full = BrowserLoginURL(Client{.BaseURL = "https://h/v2/api/"},
                              {.RedirectURI = "r", .State = "s", .CodeChallenge = "c", .Name = "my box",
                               .CI = true, .Team = "core"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full,
            "https://h/v2/login?ci=true&cli=true&code_challenge=c&code_challenge_method=S256"
            "&name=my+box&next=r&redirect_uri=r&state=s&team=core");

  // The host is not loopback, so plain HTTP is refused by validateBaseURL before an address is
  // built.
  auto bad = BrowserLoginURL(Client{.BaseURL = "http://h/api"}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "API URL must use HTTPS (or loopback HTTP)");
}

TEST_F(AccountsTest, CodeExchangeChecksTheVerifierAndRedirect) {
  // 64 characters lie within the 43 to 128 that PKCE allows for a verifier.
  const std::string verifier = std::string(64, 'v');
  // The S256 form of the challenge: the SHA-256 digest in URL-safe base64 without padding.
  const std::string challenge =
      base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL);
  const std::string redirect = "http://127.0.0.1:5000/callback/x";

  struct Case {
    const char* name;
    std::string verifier;
    std::string redirect;
    bool ok;
  };
  const Case cases[] = {
      {"matching", verifier, redirect, true},
      {"wrong verifier", verifier + "x", redirect, false},
      {"other redirect", verifier, redirect + "y", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh code, so a refusal is due to the verifier or redirect and not to a
    // code already used.
    std::string code = standin::IssueAuthorizationCode(*srv, challenge, redirect);
    auto tok = ExchangeCode(client, ctx, code, c.verifier, c.redirect);
    EXPECT_EQ(tok.has_value(), c.ok) << c.name << ": " << (tok ? "" : tok.error().message());
    // EXPECT_EQ does not end the test, so tok is tested again before its error is read.
    if (!c.ok && !tok) {
      ASSERT_NE(responseErrorOf(tok.error()), nullptr) << c.name;
      EXPECT_EQ(responseErrorOf(tok.error())->StatusCode, 400) << c.name;
    }
  }
  // The first request is that of the matching case, so it carries the unchanged verifier and
  // redirect.
  const auto req = srv->Requests("/v1/auth/cli/exchange").front();
  EXPECT_FALSE(req.HasHeader("Authorization"));
  // The code is issued by the server, so the body is compared on either side of it.
  EXPECT_TRUE(req.Body.starts_with(R"({"code":")")) << req.Body;
  EXPECT_TRUE(req.Body.ends_with(R"(","code_verifier":")" + verifier + R"(","redirect_uri":")" + redirect + R"("})"))
      << req.Body;

  // A code is good for one exchange only.
  std::string code = standin::IssueAuthorizationCode(*srv, challenge, redirect);
  EXPECT_TRUE(ExchangeCode(client, ctx, code, verifier, redirect).has_value());
  EXPECT_FALSE(ExchangeCode(client, ctx, code, verifier, redirect).has_value());
}

// The same login address is opened twice, first with the server approving and then with it
// refusing.
TEST_F(AccountsTest, LoginPageSendsTheBrowserBackWithCodeOrRefusal) {
  const std::string verifier(64, 'w');
  const std::string redirect = "http://127.0.0.1:5000/callback/y";
  auto url = BrowserLoginURL(client, {.RedirectURI = redirect,
                                      .State = "st9",
                                      .CodeChallenge = base::Base64Encode(base::Sha256(verifier),
                                                                          base::Base64Variant::kRawURL)});
  ASSERT_TRUE(url.has_value());
  auto transport = NewNetworkTransport();

  // The transport returns the 302 itself instead of following it, so nothing needs to listen on
  // port 5000.
  auto approved = transport->RoundTrip(ctx, Request{.URL = *url});
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  ASSERT_EQ(approved->StatusCode, 302);
  auto back = base::ParseURL(approved->Headers.Get("Location"));
  ASSERT_TRUE(back.has_value());
  auto q = base::ParseQuery(back->RawQuery);
  ASSERT_TRUE(q.has_value());
  // The state comes back unchanged, which lets a caller match the callback to the login it
  // started.
  EXPECT_EQ((*q)["state"], std::vector<std::string>{"st9"});
  // Checked with ASSERT because element 0 is read on the next line.
  ASSERT_EQ((*q)["code"].size(), 1u);
  // Closes the circle: the code fits the verifier whose digest was placed in the login address.
  EXPECT_TRUE(ExchangeCode(client, ctx, (*q)["code"][0], verifier, redirect).has_value());

  // On refusal the redirect carries an error and the state, but no code.
  standin::SetBrowserLogin(*srv, {.Outcome = standin::LoginOutcome::kDenied});
  auto denied = transport->RoundTrip(ctx, Request{.URL = *url});
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->Headers.Get("Location"), redirect + "?error=access_denied&state=st9");
}

TEST_F(AccountsTest, RevokeEndsTheLogin) {
  auto tok = LoginWithPassword(client, ctx, {.EmailAddress = standin::kDefaultEmail,
                                             .Password = standin::kDefaultPassword});
  ASSERT_TRUE(tok.has_value());
  ASSERT_TRUE(Revoke(client, ctx, tok->Token).has_value());
  const auto req = only("/v1/auth/revoke");
  EXPECT_EQ(req.Body, R"({"token":")" + tok->Token + R"("})");
  // The token being revoked also authenticates the request, besides standing in the body.
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + tok->Token);

  // The server no longer accepts the token, which Whoami reports as not being logged in.
  auto who = Whoami(client, ctx, tok->Token);
  ASSERT_FALSE(who.has_value());
  EXPECT_TRUE(who.error().Is(ErrNotLoggedIn()));

  // The second attempt authenticates with a token that has ended, so the server refuses it.
  auto again = Revoke(client, ctx, tok->Token);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(responseErrorOf(again.error()), nullptr);
  // The refused token never shows in the message.
  EXPECT_EQ(again.error().message().find(tok->Token), std::string::npos) << again.error().message();
}

TEST_F(AccountsTest, WhoamiDescribesTheAccount) {
  auto who = Whoami(client, ctx, standin::kDefaultToken);
  ASSERT_TRUE(who.has_value()) << who.error().message();
  const auto req = only("/v1/auth/whoami");
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + standin::kDefaultToken);
  EXPECT_EQ(who->Type, "user");
  EXPECT_FALSE(who->IsCI);
  EXPECT_EQ(who->Scopes, std::vector<std::string>{"cli"});
  EXPECT_EQ(who->EmailAddress, standin::kDefaultEmail);
  // Team, Teams and Organization share one record type; checking a different member of each covers
  // slug, id and name.
  EXPECT_EQ(who->Team.Slug, "standin");
  ASSERT_EQ(who->Teams.size(), 1u);
  EXPECT_EQ(who->Teams[0].ID, "team_standin");
  EXPECT_EQ(who->Organization.Name, "Stand-in Team");
  EXPECT_EQ(who->Subscription.Status, "active");
}

// Goes through three kinds of failure: a 401, another error status, and a 200 whose body does not
// decode.
TEST_F(AccountsTest, WhoamiFailures) {
  // 401 means "not logged in" whether or not a token was sent.
  for (const char* token : {"", "unknown-token"}) {
    auto who = Whoami(client, ctx, token);
    ASSERT_FALSE(who.has_value());
    EXPECT_TRUE(who.error().Is(ErrNotLoggedIn())) << who.error().message();
    EXPECT_EQ(who.error().message(), "not logged in; run velmor login");
  }
  // The first request is the one with the empty token, for which no Authorization header is sent
  // at all.
  EXPECT_FALSE(srv->Requests("/v1/auth/whoami").front().HasHeader("Authorization"));

  // A 403 means the login is known but not allowed, so it must not turn into ErrNotLoggedIn.
  srv->Script("GET", "/v1/auth/whoami", {Reply::JSON(403, R"({"error":"access_denied"})")});
  auto forbidden = Whoami(client, ctx, "tok");
  ASSERT_FALSE(forbidden.has_value());
  ASSERT_NE(responseErrorOf(forbidden.error()), nullptr);
  EXPECT_EQ(forbidden.error().message(),
            "request failed: 403 Forbidden: access_denied; check your access and upload approval for this "
            "operation before retrying");

  // The team is a string where an object is expected. The HTTP exchange itself succeeded, so the
  // error carries no ResponseError.
  srv->Script("GET", "/v1/auth/whoami", {Reply::JSON(200, R"({"team":"core"})")});
  auto mistyped = Whoami(client, ctx, "tok");
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(responseErrorOf(mistyped.error()), nullptr);
}

// Zero and negative intervals fall back to the default, while a small positive one is returned
// unchanged.
TEST(PollInterval, DefaultsToFiveSeconds) {
  EXPECT_EQ(PollInterval(0), std::chrono::seconds(5));
  EXPECT_EQ(PollInterval(-3), std::chrono::seconds(5));
  EXPECT_EQ(PollInterval(3), std::chrono::seconds(3));
}

}  // namespace
}  // namespace velmor::ferrowick
