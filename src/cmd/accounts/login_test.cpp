#include "cmd/accounts/login.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <sstream>

#include "base/build_config.h"
#include "base/json.h"
#include "base/url.h"
#include "cmd/accounts/accounts_fixture.h"

namespace velmor::cmd {
namespace {

using accounts_fixture::AccountsTest;

// A browser that follows the service's login page back to the callback.
base::Status followLoginPage(const std::string& url) {
  auto page = base::ParseURL(url);
  if (!page) return base::Fail(page.error());
  // std::stoi throws when the text has no leading digits, so the login page and the callback
  // address below both need a URL whose port reads as a number.
  httplib::Client svc(page->Hostname(), std::stoi(page->Port()));
  auto res = svc.Get(page->RequestURI());
  // httplib does not follow redirects unless told to, which lets the 302 and its Location header
  // be inspected here instead of being consumed.
  if (!res || res->status != 302) return base::Fail("login page did not redirect");
  auto cb = base::ParseURL(res->get_header_value("Location"));
  if (!cb) return base::Fail(cb.error());
  // An httplib::Client is bound to one host and port, so the callback listener needs a client of
  // its own.
  httplib::Client loop(cb->Hostname(), std::stoi(cb->Port()));
  auto done = loop.Get(cb->RequestURI());
  if (!done || done->status != 200) return base::Fail("callback refused");
  return base::Ok();
}

using LoginTest = AccountsTest;

// The steps share one store: the login made first is the valid one that later pushes a second
// login to another profile and is finally overwritten by --replace. Reordering them changes which
// profile names are free.
TEST_F(LoginTest, DeviceLoginStoresInPlaceThenANewLoginGoesToTheNextFreeProfile) {
  // Zero for both interval and lifetime makes the wait fall back to its defaults, which is why
  // five-second waits are expected below.
  standin::SetDeviceFlow(*srv, {.PendingPolls = 2, .Interval = 0, .ExpiresIn = 0});
  auto first = Run({"login", "--profile", "work", "--name", "box"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto code = base::Parse(srv->Requests("/v1/auth/device/code").back().Body);
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["name"], "box");
  EXPECT_EQ((*code)["review_uploads"], false);
  EXPECT_TRUE(first.out.starts_with("Open " + srv->Origin() + "/cli/authorize?code=")) << first.out;
  EXPECT_NE(first.out.find("\n\nEnter code: "), std::string::npos) << first.out;
  // The URL and the code come from the service, so only the text around them is pinned.
  EXPECT_TRUE(first.out.ends_with("\n\nWaiting for authentication...\n\nLogged in to Velmor using profile work.\n"))
      << first.out;
  // Two pending answers, each followed by the default five-second wait.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
  auto work = Stored("work");
  ASSERT_TRUE(work.found);
  // Asking the service whose token this is shows that a live token was stored. For a token it does
  // not accept, the answer is an empty string, which the revocation checks further down rely on.
  EXPECT_EQ(standin::TokenAccount(*srv, work.auth.Token), "acct_standin_default");
  EXPECT_EQ(work.auth.ClientID, "velmor-cli");
  EXPECT_EQ(work.auth.RegistryHost, "registry.standin.test");
  EXPECT_EQ(work.auth.RegistryNamespace, "standin");
  EXPECT_EQ(work.auth.Team, "standin");
  // A nonzero result from access means the file is absent: logging in to a profile that had no
  // login writes no settings file.
  EXPECT_NE(::access((env.ConfigDir() + "/settings.yaml").c_str(), F_OK), 0);

  // work-2 is named in the settings and work-3 holds a login: work-4 is
  // the next free profile.
  testing::WriteFile(env.ConfigDir() + "/settings.yaml",
                     "theme: dark\nprofiles:\n  work-2:\n    api-url: https://two.example/api\n");
  Store("work-3", {.Token = "someone-else"});
  auto second = Run({"login", "--profile", "work"});
  // The profile work now holds a valid login and neither --replace nor an expiry applies, so the
  // command has to pick a new name.
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.out.ends_with("\n\nCreated and selected profile work-4; preserved login in work.\n"
                                   "Logged in to Velmor using profile work-4.\n"))
      << second.out;
  // The whole record is compared, not just the token, so any change to the earlier login's other
  // fields would show as well.
  EXPECT_EQ(Stored("work").auth, work.auth);
  EXPECT_TRUE(Stored("work-4").found);
  EXPECT_EQ(Stored("work-3").auth.Token, "someone-else");
  // The earlier contents survive in order, the new profile is added with the API URL in effect,
  // and the last line selects it. A later login without --profile would therefore be affected by
  // this step.
  EXPECT_EQ(Settings(), "theme: dark\nprofiles:\n  work-2:\n    api-url: https://two.example/api\n  work-4:\n    "
                        "api-url: " + api + "\nprofile: work-4\n");

  // An expired login is replaced in place.
  Store("old", {.Token = IssuedToken(), .ExpiresAt = "2001-01-01T00:00:00Z"});
  auto again = Run({"login", "--profile", "old"});
  // An expired record does not count as a login to preserve, so no "old-2" is created and the
  // output lacks the "Created and selected" line.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("\nLogged in to Velmor using profile old.\n")) << again.out;
  // The 2001 expiry must go along with the old token; if it stayed, the fresh login would at once
  // look expired.
  EXPECT_EQ(Stored("old").auth.ExpiresAt, "");

  // --replace overwrites a valid login in place.
  auto replaced = Run({"login", "--profile", "work", "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // A different token proves the record was rewritten. work-5 would have been the next free name,
  // as work-2 to work-4 are taken, so its absence shows that no new profile was made.
  EXPECT_NE(Stored("work").auth.Token, work.auth.Token);
  EXPECT_FALSE(Stored("work-5").found);
}

// Each row is one command line with either the endpoint that must have served it or the exact
// refusal. Success with an empty endpoint means the login needed no service call.
TEST_F(LoginTest, TheFlagsChooseTheMode) {
  // The callback login cannot finish until something visits its address, so the browser here
  // performs the redirect itself.
  browser = followLoginPage;
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string err;       // empty: succeeds
    std::string endpoint;  // the service call that made the login
  };
  const std::string email = standin::kDefaultEmail;
  // Where options clash, the rows also fix which rule speaks first. --ci wins over --device=false
  // and still uses a device code. --device with --password-stdin reports the device conflict
  // although the address is missing too, while --device=false with --password-stdin gets as far as
  // the missing address.
  const Case cases[] = {
      {{"login"}, "", "", "/v1/auth/device/code"},
      {{"login", "--device", "--review-uploads"}, "", "", "/v1/auth/device/code"},
      {{"login", "--device=false"}, "", "", "/v1/auth/cli/exchange"},
      {{"login", "--ci", "--device=false"}, "", "", "/v1/auth/device/code"},
      {{"login", "--email-address", email, "--password-stdin"}, "standin-password\n", "", "/v1/auth/login"},
      {{"login", "--email-address", email}, "", "", "/v1/auth/login"},
      {{"login", "--token-stdin", "--registry-namespace", "team"}, "abc\r\n", "", ""},
      {{"login", "--registry-namespace", "x"}, "", "--registry-namespace requires --token-stdin", ""},
      {{"login", "--device=false", "--registry-namespace", "x"}, "", "--registry-namespace requires --token-stdin", ""},
      {{"login", "--review-uploads", "--email-address", "a"}, "",
       "--review-uploads requires interactive device authorization (--device)", ""},
      {{"login", "--review-uploads", "--ci"}, "",
       "--review-uploads requires interactive device authorization (--device)", ""},
      {{"login", "--review-uploads", "--device=false"}, "",
       "--review-uploads requires interactive device authorization (--device)", ""},
      {{"login", "--device", "--email-address", "a"}, "", "--device cannot be combined with password login", ""},
      {{"login", "--password-stdin"}, "pw\n", "--email-address is required when --password-stdin is provided", ""},
      {{"login", "--device", "--password-stdin"}, "pw\n", "--device cannot be combined with password login", ""},
      {{"login", "--device=false", "--password-stdin"}, "pw\n",
       "--email-address is required when --password-stdin is provided", ""},
      {{"login", "--token-stdin", "--ci"}, "abc\n",
       "--token-stdin cannot be combined with password, device, or CI login options", ""},
      {{"login", "--token-stdin", "--device"}, "abc\n",
       "--token-stdin cannot be combined with password, device, or CI login options", ""},
      // Stored as given or not at all: bytes that are not UTF-8 are refused.
      {{"login", "--token-stdin"}, "tok\xff\xfe\n", "token must be valid UTF-8", ""},
      {{"login", "--email-address", email, "--password-stdin"}, "pw\xc3\n", "password must be valid UTF-8", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Every row gets a fresh profile, m1, m2 and so on. With a shared one, the second success
    // would find a valid login and be moved to a "-N" profile, breaking the expected output.
    const std::string profile = "m" + std::to_string(++n);
    args.insert(args.end(), {"--profile", profile});
    SCOPED_TRACE(base::Join(args, " "));
    srv->ClearRequests();
    auto got = Run(args, c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, c.err + "\n");
      // Bad combinations and bad input must be refused before the service is contacted, so that no
      // token is issued which nobody keeps.
      EXPECT_TRUE(srv->Requests().empty());
      EXPECT_FALSE(Stored(profile).found);
      continue;
    }
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.ends_with("\nLogged in to Velmor using profile " + profile + ".\n")) << got.out;
    auto stored = Stored(profile);
    ASSERT_TRUE(stored.found);
    if (c.endpoint.empty()) {
      EXPECT_TRUE(srv->Requests().empty());
      // The input "abc\r\n" is stored as "abc", without its line ending. The namespace comes from
      // the flag, and the registry host is filled in although the command line names none.
      EXPECT_EQ(stored.auth, (ferrowick::Auth{.Token = "abc", .RegistryHost = "registry.standin.test",
                                              .RegistryNamespace = "team"}));
    } else {
      // Exactly one call to the expected endpoint, and a token that belongs to the default
      // account, show both the mode taken and its result.
      EXPECT_EQ(srv->Requests(c.endpoint).size(), 1u);
      EXPECT_EQ(standin::TokenAccount(*srv, stored.auth.Token), "acct_standin_default");
    }
  }
  // The terminal was asked exactly once, for the password login without
  // --password-stdin, and the CI device login asked for a CI token.
  EXPECT_EQ(tty->prompts, 1);
}

// The clock records the waits asked of it, so lifetimes of up to an hour can be checked by exact
// wait lists.
TEST_F(LoginTest, TheDeviceWaitRunsOnTheApplicationClock) {
  struct Case {
    const char* name;
    standin::DeviceFlow flow;
    std::string err;
    size_t polls;
    std::vector<std::chrono::nanoseconds> waits;
  };
  using std::chrono::seconds;
  // A poll comes before each wait. With interval 7 and lifetime 20, polls fall at 0, 7 and 14
  // seconds, and the third wait reaches 21, past the end: three polls, three waits. A decline on
  // the third poll ends at once, hence only two waits. An interval longer than the lifetime is cut
  // to it, 20 seconds, and a huge lifetime is cut to 3600, giving six waits of 600.
  const Case cases[] = {
      {"announced interval and lifetime", {.PendingPolls = 1000, .Interval = 7, .ExpiresIn = 20},
       "login expired before authentication completed", 3, {seconds(7), seconds(7), seconds(7)}},
      {"defaults: every 5 s for 600 s", {.PendingPolls = 1000, .Interval = 0, .ExpiresIn = 0},
       "login expired before authentication completed", 120, std::vector<std::chrono::nanoseconds>(120, seconds(5))},
      {"declined", {.PendingPolls = 2, .Outcome = standin::LoginOutcome::kDenied, .Interval = 0},
       "browser authorization declined", 3, {seconds(5), seconds(5)}},
      {"other errors are retried", {.PendingPolls = 1, .Outcome = standin::LoginOutcome::kExpired, .Interval = 1, .ExpiresIn = 3},
       "login expired before authentication completed", 3, {seconds(1), seconds(1), seconds(1)}},
      // Numbers too large for a clock: no tight loop, no instant expiry.
      {"an interval beyond the lifetime waits out the lifetime", {.PendingPolls = 1000, .Interval = 10'000'000'000, .ExpiresIn = 20},
       "login expired before authentication completed", 1, {seconds(20)}},
      {"a lifetime of the largest number lasts an hour", {.PendingPolls = 1000, .Interval = 600, .ExpiresIn = INT64_MAX},
       "login expired before authentication completed", 6, std::vector<std::chrono::nanoseconds>(6, seconds(600))},
      {"both at the largest number", {.PendingPolls = 1000, .Interval = INT64_MAX, .ExpiresIn = INT64_MAX},
       "login expired before authentication completed", 1, {seconds(3600)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::SetDeviceFlow(*srv, c.flow);
    srv->ClearRequests();
    // The clock is shared by all rows and keeps adding to its list, so without this the comparison
    // would include the waits of earlier rows.
    clock.waits.clear();
    auto got = Run({"login"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err + "\n");
    // Counting polls as well as waits catches a loop that asks again without waiting, or waits
    // without asking.
    EXPECT_EQ(srv->Requests("/v1/auth/device/token").size(), c.polls);
    EXPECT_EQ(clock.waits, c.waits);
    // No row succeeds, so the default profile stays empty and can be reused from row to row.
    EXPECT_FALSE(Stored("default").found);
  }

  // An interrupt ends the wait with the context's error.
  standin::SetDeviceFlow(*srv, {.PendingPolls = 1000, .Interval = 1});
  auto client = app.Deps.Services->New(api);
  // The login begins under a context that is not cancelled, so that only the wait below meets the
  // cancelled one.
  auto dl = client->BeginLogin(base::Context::Background(), {});
  ASSERT_TRUE(dl) << dl.error().message();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the wait starts, so the test needs no second thread. The 1000 pending polls
  // rule out an ending through a granted token.
  cancel();
  auto r = waitForLogin(ctx, *app.Deps.Clock, *client, *dl);
  ASSERT_FALSE(r);
  // The message has to be the context's own; the text about an expired login would mean that the
  // interrupt was taken for a timeout.
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(ReadSecretLine, OneLineOfAtMost64KiB) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  // All trailing CR and LF characters are dropped, but spaces and tabs are part of the secret and
  // stay. A CR or LF still left inside means more than one line. The limit is inclusive: 65536
  // bytes pass and 65537 fail. Input of nothing but line ends, such as "\r\n\n", counts as empty.
  const Case cases[] = {
      {"abc\r\n", "abc", ""},
      {"  a b\t\n\n\r", "  a b\t", ""},
      {std::string(65536, 'x'), std::string(65536, 'x'), ""},
      {std::string(65537, 'x'), "", "token exceeds 64 KiB limit"},
      {"a\nb\n", "", "token must be a single line"},
      {"a\rb", "", "token must be a single line"},
      {"\r\n\n", "", "token from standard input is empty"},
      {"", "", "token from standard input is empty"},
  };
  for (const auto& c : cases) {
    // Shortened because two rows are about 64 KiB long; substr from position 0 is also valid for
    // the empty row.
    SCOPED_TRACE(c.in.substr(0, 16));
    std::istringstream in(c.in);
    // The label becomes the first word of the error messages, as in "token must be a single line".
    auto got = readSecretLine(in, "token");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// There are two kinds of refusal: the URL does not have the expected form, or it has the form but
// lies on an origin that may not ask.
TEST(ValidateReviewApprovalURL, OnlyTheServiceOrTheDevelopmentOriginMayAsk) {
  struct Case {
    std::string api;
    std::string url;
    std::string origin;
    std::string err;
  };
  const std::string mal = "unexpected browser approval URL";
  const std::string other = "browser approval is on a different origin from the Velmor API";
  const Case cases[] = {
      {"https://svc.example/api", "https://svc.example/cli/authorize?code=AB-CD", "", ""},
      {"https://svc.example/api", "https://svc.example/cli/authorize/?code=AB-CD", "", mal},
      {"https://svc.example/api", "https://svc.example/cli/Authorize?code=AB-CD", "", mal},
      {"https://svc.example/api", "https://svc.example/cli/authorize?code=AB-CD#x", "", mal},
      {"https://svc.example/api", "https://u:p@svc.example/cli/authorize?code=AB-CD", "", mal},
      {"https://svc.example/api", "https://svc.example/cli/authorize?code=AB-CE", "", mal},
      {"https://svc.example/api", "https://svc.example/cli/authorize", "", mal},
      {"https://svc.example/api", "http://svc.example/cli/authorize?code=AB-CD", "", other},
      {"https://svc.example/api", "https://svc.example:8443/cli/authorize?code=AB-CD", "", other},
      {"https://svc.example/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example", other},
      {"http://localhost:8080/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example", ""},
      {"http://127.0.0.1:8080/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example/", ""},
      {"http://[::1]:8080/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example", ""},
      {"http://127.0.0.1:8080/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example/x", other},
      {"http://127.0.0.1:8080/api", "https://app.example/cli/authorize?code=AB-CD", "http://app.example", other},
      {"http://127.0.0.1:8080/api", "https://app.example/cli/authorize?code=AB-CD", "https://app.example?q", other},
      {"http://127.0.0.1:8080/api", "https://evil.example/cli/authorize?code=AB-CD", "https://app.example", other},
      {"http://127.0.0.1:8080/api", "https://app.example/cli/authorize?code=AB-CD", "", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.url + " " + c.origin);
    // The user code is the same for each row, so "AB-CE" and the URL without a code fail on the
    // code alone.
    auto st = validateReviewApprovalURL(c.api, c.url, "AB-CD", c.origin);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// An upload approval may leave an existing login in place, and then the token issued for the
// approval must not stay valid with nobody holding it.
TEST_F(LoginTest, ReviewUploadsKeepAStoredLoginOfTheSameAccountAndRevokeTheNewOne) {
  // A second account that holds the push scope, so that the approving account can either match the
  // stored login or differ from it.
  standin::Account pusher;
  pusher.ID = "acct_push";
  pusher.Email = "push@standin.test";
  pusher.Scopes = {"cli", "registry:push"};
  pusher.Token = "push-token";
  standin::AddAccount(*srv, pusher);
  // A token the service accepts but which cannot upload reviews, which separates "same account"
  // from "able to upload".
  const std::string ciToken = IssuedToken("", /*ci=*/true);

  struct Case {
    const char* name;
    std::string stored;  // token stored in the profile first
    std::string approver;
    bool replace = false;
    bool confirm = true;
    std::string err;
    std::string kept;  // the token the profile holds afterwards ("new": the approved one)
  };
  // The stored token survives if it can already upload, or if the login is refused. The new one is
  // stored only with --replace or when the profile is empty, and then only if the service
  // confirmed the upload scope. In the last row neither is kept, so the profile stays empty.
  const Case cases[] = {
      {"same account that can upload", "push-token", "acct_push", false, true, "", "push-token"},
      {"same account, CI login", ciToken, "", false, true,
       "the existing CLI login cannot upload reviews; choose another profile or explicitly replace the login with "
       "--replace",
       ciToken},
      {"same account, CI login, replaced", ciToken, "", true, true, "", "new"},
      {"another account", standin::kDefaultToken, "acct_push", false, true,
       "the browser account differs from the selected CLI profile; sign in with the same account or choose another "
       "profile",
       standin::kDefaultToken},
      {"no login yet", "", "", false, true, "", "new"},
      {"upload scope not confirmed", "", "", false, false, "the service did not confirm review upload approval", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A profile per row, rv1 to rv6, keeps a token stored by one row from counting as the existing
    // login of the next.
    const std::string profile = "rv" + std::to_string(++n);
    if (!c.stored.empty()) Store(profile, {.Token = c.stored});
    standin::SetDeviceFlow(*srv, {.AccountID = c.approver, .ConfirmUploads = c.confirm});
    srv->ClearRequests();
    std::vector<std::string> args{"login", "--review-uploads", "--profile", profile};
    if (c.replace) args.push_back("--replace");
    auto got = Run(args);
    auto after = Stored(profile);
    auto revokes = srv->Requests("/v1/auth/revoke");
    std::string issued;
    if (c.err.empty()) {
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(got.out.starts_with("Review permissions in your browser.\n" + srv->Origin() +
                                      "/cli/authorize?code="))
          << got.out;
      // The closing line is the same whether the new token was stored or the existing one kept, so
      // the store and the revocations must be checked to tell the two apart.
      EXPECT_TRUE(got.out.ends_with("\n\nLogged in to Velmor using profile " + profile + ".\n")) << got.out;
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, c.err + "\n");
    }
    // When the approved login is the one kept, revoking anything would be wrong: the profile must
    // hold a different token that the service still accepts.
    if (c.kept == "new") {
      EXPECT_TRUE(revokes.empty());
      EXPECT_NE(after.auth.Token, c.stored);
      EXPECT_FALSE(standin::TokenAccount(*srv, after.auth.Token).empty());
    } else {
      EXPECT_EQ(after.auth.Token, c.kept);
      // The login the service issued for the approval is not kept, so it
      // is revoked; the stored one stays valid.
      ASSERT_EQ(revokes.size(), 1u);
      // The revoked token must not be the stored one, and the service must really have dropped it,
      // not merely received the request.
      EXPECT_NE(revokes[0].BearerToken(), c.stored);
      EXPECT_EQ(standin::TokenAccount(*srv, revokes[0].BearerToken()), "");
      // With nothing kept there is no token to look up, as in the row without a confirmed scope.
      if (!c.kept.empty()) { EXPECT_FALSE(standin::TokenAccount(*srv, c.kept).empty()); }
    }
  }
}

TEST_F(LoginTest, LogoutRevokesBeforeItRemoves) {
  // Logging out with no login stored is a success with its own message, so scripts can repeat it
  // without an error.
  auto none = Run({"logout"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No Velmor login was configured.\n");

  const std::string token = IssuedToken();
  Store("default", {.Token = token});
  // The default project is stored under the same key as the login, to show that logout clears
  // both.
  ASSERT_TRUE(store.SetDefaultProject(base::Context::Background(), ferrowick::AuthKey(api, "default"), "team_x"));
  auto out = Run({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out of Velmor.\n");
  EXPECT_EQ(standin::TokenAccount(*srv, token), "");
  EXPECT_FALSE(Stored("default").found);
  // The fallback "?" keeps a failed read from passing as a cleared project, which is the empty
  // string.
  EXPECT_EQ(store.DefaultProject(ferrowick::AuthKey(api, "default")).value_or("?"), "");

  // A revocation the service refuses keeps the login.
  Store("default", {.Token = "unknown-to-the-service"});
  // The order matters here: if the login were removed first, a refused revocation would leave a
  // token that can no longer be revoked from this machine.
  auto refused = Run({"logout"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("token revocation failed; local credentials preserved: ")) << refused.err;
  // The error text carries the service's answer but must not repeat the token, since it lands in
  // terminals and logs.
  EXPECT_EQ(refused.err.find("unknown-to-the-service"), std::string::npos) << refused.err;
  EXPECT_TRUE(Stored("default").found);

  // --local-only asks nobody; a broken expiry does not stop it.
  Store("default", {.Token = "unknown-to-the-service", .ExpiresAt = "not a time"});
  srv->ClearRequests();
  auto local = Run({"logout", "--local-only"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_TRUE(srv->Requests().empty());
  EXPECT_FALSE(Stored("default").found);

  // For the default service and profile, a login kept under the registry
  // host is the one removed.
  ASSERT_TRUE(store.SetAuth(base::Context::Background(), "registry.standin.test", {.Token = "legacy"}));
  // The explicit URL replaces the fixture's own, because the registry-host entry is considered
  // only for the default service. --local-only keeps the run from calling that service.
  auto legacy = Run({"logout", "--local-only", "--api-url", build::kDefaultAPIURL});
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "Logged out of Velmor.\n");
  EXPECT_FALSE(store.StoredAuthE("registry.standin.test")->found);
}

// An expiry that cannot be read leaves open whether the login is still valid, so login stops
// there, even when told to replace it. Logout with --local-only does not depend on the expiry and
// still works.
TEST_F(LoginTest, ABrokenExpiryStopsLoginEvenWithReplace) {
  Store("default", {.Token = "t", .ExpiresAt = "not a time"});
  // The first element names its type so that the braced list can be deduced as a list of vectors;
  // the second then converts to the same type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"login"}, {"login", "--replace"}}) {
    srv->ClearRequests();
    auto got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err, "");
    // The stop comes before any request, so no new token is issued and the stored one is left
    // untouched.
    EXPECT_TRUE(srv->Requests().empty());
    EXPECT_EQ(Stored("default").auth.Token, "t");
  }
}

TEST_F(LoginTest, PasswordPromptAndServiceErrorsStoreNothing) {
  // No --password-stdin is given, so the password comes from the terminal's prepared answer.
  tty->answer = "wrong";
  auto got = Run({"login", "--email-address", standin::kDefaultEmail});
  EXPECT_EQ(got.status, 1);
  // The typed password must not show up in the error, while the HTTP status must, so that the user
  // can see why the login failed.
  EXPECT_EQ(got.err.find("wrong"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("401 Unauthorized"), std::string::npos) << got.err;
  auto body = base::Parse(srv->Requests("/v1/auth/login").back().Body);
  ASSERT_TRUE(body);
  // Shows that the prompt's answer reached the service unchanged, so the 401 is about this
  // password and not about an empty or altered one.
  EXPECT_EQ((*body)["password"], "wrong");
  EXPECT_FALSE(Stored("default").found);
}

}  // namespace
}  // namespace velmor::cmd
