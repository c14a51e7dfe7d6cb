#include "ferrowick/setup.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "ferrowick/endpoint_test_fixture.h"
#include "ferrowick/setup_json.h"
#include "standin/accounts.h"
#include "standin/setup.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using SetupTest = EndpointTest;

struct ConsentBody {
  std::string callback = "http://127.0.0.1:4000/complete?nonce=n";
  // Starts absent, so the test can tell a setter that was never called from one called with false.
  std::optional<bool> told;
  JSONValue ToJSON() const {
    return JSONValue{{"profile", "default"}, {"callback", callback}, {"codeChallenge", "ch"},
                     {"activationReporting", true}};
  }
  void SetActivationReporting(bool on) { told = on; }
};

// A body that does not want to hear about activation reporting.
struct PlainBody {
  // With no SetActivationReporting, the if constexpr in CreateSetupGrant drops that step, so this
  // type checks that such a body compiles.
  JSONValue ToJSON() const { return JSONValue{{"callback", "cb"}, {"codeChallenge", "ch"}}; }
};

TEST_F(SetupTest, GrantTellsTheBodyWhetherActivationReportingIsOn) {
  struct Case {
    bool on;
    int version;
    bool told;
  };
  // Version 1 is switched on but is not the version this program writes, so the body must hear
  // false; only on with version 2 gives true.
  for (const Case c : {Case{true, 1, false}, Case{true, 2, true}, Case{false, 2, false}}) {
    // Drops the previous round's request, which went to the same path.
    srv->ClearRequests();
    standin::SetActivationReporting(*srv, c.on, c.version);
    ConsentBody body;
    auto url = CreateSetupGrant(client, ctx, standin::kDefaultToken, body);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_TRUE(url->starts_with(srv->Origin() + "/cli/setup#grant=")) << *url;
    EXPECT_EQ(body.told, std::optional<bool>(c.told)) << c.on << " " << c.version;

    auto req = only("/v1/setup/grants");
    EXPECT_EQ(req.Body, base::Write(body.ToJSON()));
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + standin::kDefaultToken);
  }

  PlainBody plain;
  auto url = CreateSetupGrant(client, ctx, "", plain);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // back() takes the newest request, as the last round of the loop has left one on this path.
  EXPECT_FALSE(srv->Requests("/v1/setup/grants").back().HasHeader("Authorization"));
}

TEST_F(SetupTest, ManagedSetupRoundTrip) {
  // The challenge sent below is derived from this verifier by SHA-256, and the poll must present
  // the verifier itself.
  const std::string verifier(64, 'k');
  ManagedSetupRequest req{
      .Resumable = true,
      .Request = "req-1",
      .CodeChallenge = base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL),
      .Callback = "cb",
      .Profile = "default",
      .API = srv->BaseURL(),
      .Repositories = {{.MainCheckout = "/m", .Checkout = "/c"}, {.MainCheckout = "/m2", .Checkout = "/c2", .AlreadyGranted = true}},
      .Agents = {"codex"},
  };
  auto created = CreateManagedSetup(client, ctx, standin::kDefaultToken, req);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->ExpiresIn, 600);
  EXPECT_FALSE(created->URL.empty());
  // Compared as text, so member order counts too. anonymousAllowed and portableState are false and
  // left out, while allRepositories is written though false; alreadyGranted appears only for the
  // second checkout.
  EXPECT_EQ(only("/v1/setup/grants").Body,
            R"({"resumable":true,"request":"req-1","codeChallenge":")" + req.CodeChallenge +
                R"(","callback":"cb","profile":"default","api":")" + srv->BaseURL() +
                R"(","allRepositories":false,"repositories":[{"mainCheckout":"/m","checkout":"/c"},)"
                R"({"mainCheckout":"/m2","checkout":"/c2","alreadyGranted":true}],"agents":["codex"]})");

  auto result = PollManagedSetup(client, ctx, "req-1", verifier);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->State, "approved");
  EXPECT_FALSE(result->Token.empty());
  EXPECT_EQ(result->AccountID, "acct_standin_default");
  EXPECT_FALSE(result->PortableState.has_value());
  auto poll = only("/v1/setup/grants/poll");
  EXPECT_EQ(poll.Body, R"({"request":"req-1","codeVerifier":")" + verifier + R"("})");
  EXPECT_FALSE(poll.HasHeader("Authorization"));

  // One extra character gives another hash, which no longer matches the challenge, so the poll
  // fails with a service error.
  auto wrong = PollManagedSetup(client, ctx, "req-1", verifier + "x");
  ASSERT_FALSE(wrong.has_value());
  ASSERT_NE(responseErrorOf(wrong.error()), nullptr);
  EXPECT_EQ(responseErrorOf(wrong.error())->Code, "access_denied");
}

TEST_F(SetupTest, ManagedSetupResultKeepsAbsentPortableStateApartFromFalse) {
  struct Case {
    const char* answer;
    std::optional<bool> portable;
  };
  const Case cases[] = {
      {R"({"state":"approved"})", std::nullopt},
      {R"({"state":"approved","portable_state":null})", std::nullopt},
      {R"({"state":"approved","portable_state":false})", false},
      {R"({"state":"approved","portable_state":true,"anonymous":true})", true},
  };
  for (const auto& c : cases) {
    // A scripted answer, so no grant has to be created first.
    srv->Script("POST", "/v1/setup/grants/poll", {Reply::JSON(200, c.answer)});
    auto r = PollManagedSetup(client, ctx, "r", "v");
    ASSERT_TRUE(r.has_value()) << c.answer << ": " << r.error().message();
    EXPECT_EQ(r->PortableState, c.portable) << c.answer;
  }
}

TEST_F(SetupTest, ManagedSetupPollStates) {
  const std::string verifier(64, 'p');
  const std::string challenge = base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL);
  // One pending poll, then the outcome: the first poll below reads pending, the second cancelled.
  // Both are successful calls, because the state travels in the answer and not as an error.
  standin::SetManagedSetupFlow(*srv, {.PendingPolls = 1, .Outcome = standin::ManagedSetupOutcome::kCancelled});
  ASSERT_TRUE(CreateManagedSetup(client, ctx, "", {.Request = "r2", .CodeChallenge = challenge}).has_value());
  auto first = PollManagedSetup(client, ctx, "r2", verifier);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->State, "pending");
  auto second = PollManagedSetup(client, ctx, "r2", verifier);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->State, "cancelled");
  EXPECT_TRUE(second->Token.empty());
}

}  // namespace
}  // namespace velmor::ferrowick
