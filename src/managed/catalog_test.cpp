#include "managed/catalog.h"
#include "managed/engine.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "application/clock.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/signer.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace catalog_test {

using testing::TempDir;
using testing::TestSigner;
using testing::WriteFile;

// The fixed present of the signed documents and selection cases, which keeps the boundary cases
// exact. The fetch test cannot use it, because FetchCatalog reads the system clock.
const base::Time kNow = base::Time::Unix(1797000000);

// An offset from kNow as RFC 3339 text; a negative one lies in the past.
std::string Stamp(std::chrono::seconds from_now) { return base::FormatRFC3339(kNow.Add(from_now)); }

// One release as JSON, published two hours before kNow. The extra text goes in just before the
// closing brace, so it has to begin with a comma, as in `,"withdrawn":true`.
std::string Entry(std::string_view version, std::string digest = std::string(64, 'a'), std::string extra = "",
                  int protocol = 2) {
  return fmt::format(R"({{"version":"{}","published":"{}","manifest_sha256":"{}","protocol":{}{}}})", version,
                     Stamp(-std::chrono::hours(2)), digest, protocol, extra);
}

// The defaults make a catalog that verifies: generated a minute ago, valid for an hour, schema 2.
// The unknown member "more" is in every payload, so each accepted case also shows that unknown
// members do not cause a refusal.
std::string Payload(std::string releases, std::chrono::seconds generated = -std::chrono::minutes(1),
                    std::chrono::seconds expires = std::chrono::hours(1), int schema = 2) {
  return fmt::format(R"({{"schema":{},"generated":"{}","expires":"{}","releases":[{}],"more":{{}}}})", schema,
                     Stamp(generated), Stamp(expires), releases);
}

// The envelope, signed by `openssl pkeyutl -sign -rawin`.
std::string Envelope(const TestSigner& key, const std::string& payload) {
  // The signature is made over the raw payload, since VerifyCatalog decodes the base64 before it
  // checks the signature.
  return fmt::format(R"({{"payload":"{}","signature":"{}"}})", base::Base64Encode(payload, base::Base64Variant::kStd),
                     key.SignBase64(payload));
}

// First one catalog is read in full, then a table changes one property at a time and expects
// either success or one exact error text.
TEST(Catalog, VerifiesSignedCatalogs) {
  TestSigner key;
  // Upper-case hex on purpose: the digest has to come out in lower case.
  const std::string upper(64, 'A');
  auto good = VerifyCatalog(
      Envelope(key, Payload(Entry("2026.11.20.1", upper) + "," + Entry("2026.11.20.2", std::string(64, 'b'),
                                                                        R"(,"withdrawn":true,"notes":"x")") +
                            "," + Entry("2026.11.21.1", std::string(64, 'c')))),
      key.PublicKeyBase64(), kNow);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->schema, 2);
  ASSERT_EQ(good->releases.size(), 3u);
  EXPECT_EQ(good->releases[0].manifest_sha256, std::string(64, 'a'));  // lower-cased
  EXPECT_TRUE(good->releases[1].withdrawn);
  EXPECT_FALSE(good->releases[0].withdrawn);
  EXPECT_EQ(good->releases[0].protocol, 2);
  // Compares addresses, because Find has to return the element inside releases and not a copy.
  EXPECT_EQ(good->Find("2026.11.20.2"), &good->releases[1]);
  EXPECT_EQ(good->Find("2026.11.22.1"), nullptr);

  // A second key pair, whose signature is well formed but does not belong to the public key given
  // to VerifyCatalog.
  TestSigner other;
  const std::string one = Entry("2026.11.20.1");
  struct Case {
    std::string name;
    std::string document;
    std::string key;
    std::string want;  // "" verifies
  };
  // The boundary cases come in pairs around a limit: generated 4 and 6 minutes ahead around the
  // tolerance of 5, and build numbers of 9 and 10 digits. The error texts also fix the order of
  // the checks. A short key fails although its document is well signed, and a payload that is not
  // base64 is reported before its empty signature is looked at.
  std::vector<Case> cases = {
      {"generated 4 min ahead", Envelope(key, Payload(one, std::chrono::minutes(4))), key.PublicKeyBase64(), ""},
      {"protocol 3 is listed", Envelope(key, Payload(Entry("2026.11.20.1", std::string(64, 'a'), "", 3))), key.PublicKeyBase64(), ""},
      {"generated 6 min ahead", Envelope(key, Payload(one, std::chrono::minutes(6))), key.PublicKeyBase64(),
       "release catalog is invalid or expired"},
      {"expires now", Envelope(key, Payload(one, -std::chrono::minutes(1), std::chrono::seconds(0))),
       key.PublicKeyBase64(), "release catalog is invalid or expired"},
      {"schema 1", Envelope(key, Payload(one, -std::chrono::minutes(1), std::chrono::hours(1), 1)),
       key.PublicKeyBase64(), "release catalog is invalid or expired"},
      {"another key", Envelope(other, Payload(one)), key.PublicKeyBase64(), "release catalog signature mismatch"},
      {"short key", Envelope(key, Payload(one)), base::Base64Encode(std::string(31, 'k'), base::Base64Variant::kStd),
       "release verification key is unavailable"},
      {"not JSON", "payload", key.PublicKeyBase64(), "invalid signed release catalog"},
      {"payload not base64", R"({"payload":"%%","signature":""})", key.PublicKeyBase64(), "invalid catalog payload"},
      {"signature not base64",
       fmt::format(R"({{"payload":"{}","signature":"%%"}})", base::Base64Encode(Payload(one), base::Base64Variant::kStd)),
       key.PublicKeyBase64(), "release catalog signature mismatch"},
      {"twice the same version", Envelope(key, Payload(one + "," + one)), key.PublicKeyBase64(),
       "invalid release catalog entry"},
      {"pre-release", Envelope(key, Payload(Entry("2026.11.20.1-beta.4"))), key.PublicKeyBase64(),
       "invalid release catalog entry"},
      // A build number that wraps 64 bits would compare equal to 1.
      {"a 20-digit build number", Envelope(key, Payload(Entry("2026.1.1.18446744073709551617"))),
       key.PublicKeyBase64(), "invalid release catalog entry"},
      {"a 10-digit build number", Envelope(key, Payload(Entry("2026.1.1.1000000000"))), key.PublicKeyBase64(),
       "invalid release catalog entry"},
      {"a 9-digit build number", Envelope(key, Payload(Entry("2026.1.1.999999999"))), key.PublicKeyBase64(), ""},
      {"31-byte digest", Envelope(key, Payload(Entry("2026.11.20.1", std::string(62, 'a')))), key.PublicKeyBase64(),
       "invalid release catalog entry"},
      {"never published",
       Envelope(key, Payload(R"({"version":"2026.11.20.1","manifest_sha256":")" + std::string(64, 'a') + "\"}")),
       key.PublicKeyBase64(), "invalid release catalog entry"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto got = VerifyCatalog(c.document, c.key, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // ASSERT and not EXPECT, because error() is read on the next line and belongs to a failed
      // result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

http::Client TestClient() {
  return http::Client(http::NewNetworkTransport({}), {.Timeout = std::chrono::seconds(15)});
}

// The stand-in's catalog, fetched: its signature also passes
// `openssl pkeyutl -verify`, and every catalog fault is refused.
TEST(Catalog, FetchesTheStandInsCatalog) {
  auto srv = standin::StandIn::Start();
  ASSERT_TRUE(srv);
  auto& s = **srv;
  // Three releases for three outcomes: listed, listed as withdrawn, and published but left out of
  // the catalog. Find must return nullptr for the last one.
  standin::PublishRelease(s, "2026.11.20.1", "exe one");
  standin::PublishRelease(s, "2026.11.20.2", "exe two", {.withdrawn = true});
  standin::PublishRelease(s, "2026.11.20.3", "exe three", {.absent_from_catalog = true});
  CatalogSource source{standin::DownloadsURL(s), standin::CatalogKey(s)};
  auto got = FetchCatalog(base::Context::Background(), TestClient(), source);
  ASSERT_TRUE(got) << got.error().message();
  // Stops the test on nullptr, which the next line would dereference.
  ASSERT_NE(got->Find("2026.11.20.2"), nullptr);
  EXPECT_TRUE(got->Find("2026.11.20.2")->withdrawn);
  EXPECT_EQ(got->Find("2026.11.20.3"), nullptr);
  // Taken before any further fetch, so the count shows that one FetchCatalog call makes exactly
  // one request.
  auto reqs = s.Requests("/cli/managed.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");

  TempDir tmp;
  auto doc = base::Parse(standin::CatalogDocument(s));
  ASSERT_TRUE(doc);
  WriteFile(tmp / "key.pem", standin::CatalogPrivateKeyPEM(s));
  // The decoded bytes are written and not the base64 text, because they are what the signature
  // covers.
  WriteFile(tmp / "payload", base::Base64Decode((*doc)["payload"].get<std::string>(), base::Base64Variant::kStd).value());
  WriteFile(tmp / "sig", base::Base64Decode((*doc)["signature"].get<std::string>(), base::Base64Variant::kStd).value());
  // Derives the public key file from the private one, since the verify command below is given a
  // public key.
  base::Command pub{.argv = {"openssl", "pkey", "-in", tmp / "key.pem", "-pubout", "-out", tmp / "pub.pem"},
                    .env = {"PATH=/usr/bin:/bin"}};
  ASSERT_TRUE(base::Run(base::Context::Background(), pub));
  // With -rawin openssl takes the file as the message itself and not as a digest made beforehand,
  // which is how Ed25519 signs.
  base::Command verify{.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", tmp / "pub.pem", "-rawin", "-in",
                                tmp / "payload", "-sigfile", tmp / "sig"},
                       .env = {"PATH=/usr/bin:/bin"}};
  auto verified = base::Run(base::Context::Background(), verify);
  ASSERT_TRUE(verified) << verified.error().message();
  // The exit status was checked above; this also requires openssl to state the result in its
  // output.
  EXPECT_NE(verified->stdout_data.find("Signature Verified Successfully"), std::string::npos);

  struct Case {
    standin::CatalogFault fault;
    std::string want;
  };
  for (Case c : {Case{standin::CatalogFault::kExpired, "release catalog is invalid or expired"},
                 Case{standin::CatalogFault::kGeneratedInFuture, "release catalog is invalid or expired"},
                 Case{standin::CatalogFault::kBadSignature, "release catalog signature mismatch"}}) {
    // Changes what the running server answers, so the fetch right after it sees the fault.
    standin::SetCatalogFault(s, c.fault);
    auto refused = FetchCatalog(base::Context::Background(), TestClient(), source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
  }
  // Without this reset the last fault, a bad signature, would stay in force for the steps below.
  standin::SetCatalogFault(s, standin::CatalogFault::kNone);

  // Exactly 1 MiB is read and verified; one byte more is refused first.
  std::string body = standin::CatalogDocument(s);
  // Pads with spaces before the final brace. For a body of n bytes this gives (n - 1) + (1048576 -
  // n) + 1 = 1048576 bytes. The padding lies outside the payload string, so the signature still
  // holds.
  std::string fits = body.substr(0, body.size() - 1) + std::string((1 << 20) - body.size(), ' ') + "}";
  ASSERT_EQ(fits.size(), std::size_t{1} << 20);
  // The replies are used up in order by the next three fetches: the full size, one byte more, then
  // the 403. Another fetch in between would shift them all.
  s.ScriptOrigin("GET", "/cli/managed.json",
                 {standin::Reply::JSON(200, fits), standin::Reply::JSON(200, fits + " "), standin::Reply::Status(403)});
  EXPECT_TRUE(FetchCatalog(base::Context::Background(), TestClient(), source));
  EXPECT_EQ(FetchCatalog(base::Context::Background(), TestClient(), source).error().message(),
            "release catalog exceeds size limit");
  // A refusal from between here and the endpoint, and an endpoint out of
  // reach, both name the host a network policy must let through.
  auto forbidden = FetchCatalog(base::Context::Background(), TestClient(), source);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "release service returned HTTP 403");
  // The host travels as a typed payload beside the message, so callers need not parse the text.
  ASSERT_NE(forbidden.error().As<ConnectionError>(), nullptr);
  EXPECT_EQ(forbidden.error().As<ConnectionError>()->Host, "127.0.0.1");
  // Nothing is expected to listen on this port, so the request fails in the transport without any
  // HTTP status.
  auto unreachable = FetchCatalog(base::Context::Background(), TestClient(), {"http://127.0.0.1:9/cli", source.public_key});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(),
            "release_check failed contacting host 127.0.0.1; check network policy and retry the same task");
  ASSERT_NE(unreachable.error().As<ConnectionError>(), nullptr);
  // The build's own key trusts none of this.
  EXPECT_EQ(FetchCatalog(base::Context::Background(), TestClient(),
                         {standin::DownloadsURL(s), DefaultCatalogSource().public_key})
                .error()
                .message(),
            "release catalog signature mismatch");
}

// Checks the order in both directions where two versions count as equal, since a strict order must
// answer false both ways.
TEST(Catalog, VersionLess) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Build 9 comes before 10, which text order would reverse. A suffix makes no difference either
  // way, and missing numbers count as 0, so "2026.11" is below "2026.11.0.1". A number of ten or
  // more digits zeroes the whole version, which puts it below "2026.1.1.1" instead of level with
  // it.
  for (const Case& c : std::vector<Case>{
           {"2026.11.10.9", "2026.11.10.10", true},
           {"2026.11.10.10", "2026.11.10.9", false},
           {"2026.11.20.1-beta.4", "2026.11.20.1", false},
           {"2026.11.20.1", "2026.11.20.1-beta.4", false},
           {"2026.11", "2026.11.0.1", true},
           {"2026.12.1.1", "2026.11.30.9", false},
           {"", "0.0.0.1", true},
           {"2026.1.1.999999999", "2026.1.1.1000000000", false},
           {"2026.1.1.18446744073709551617", "2026.1.1.1", true},
           {"2026.1.1.1", "2026.1.1.18446744073709551617", false},
       }) {
    EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// Selection reads the time from the application's clock, as commands do.
struct SelectCase {
  std::string name;
  Policy policy;
  std::vector<Release> releases;
  std::string want;  // version, or the error text
};

// A release of the given age, where a negative one means published after kNow. The defaults are
// those of a release that selection can take.
Release Published(std::string version, std::chrono::seconds ago, int64_t protocol = 2, bool withdrawn = false) {
  return {.version = std::move(version),
          .published = kNow.Add(-ago),
          .manifest_sha256 = std::string(64, 'a'),
          .protocol = protocol,
          .withdrawn = withdrawn};
}

// Each case gives a policy and a list and names the version chosen or the error text. A case with
// several releases therefore shows both what is taken and what is passed over.
TEST(Catalog, SelectsTheNewestEligibleRelease) {
  application::dependencies::Clock clock;
  // Fixes the application's clock at kNow, so that the ages given to Published are measured from
  // the same instant.
  clock.NowFunc = [] { return kNow.ToSys(); };
  const base::Time now = application::WallNow(clock);
  using std::chrono::hours;
  using std::chrono::seconds;
  const Policy stable{.bootstrap_protocol = 2, .update_policy = "stable"};
  const Policy manual{.bootstrap_protocol = 2, .update_policy = "manual"};
  // The cutoff is kNow minus 24 hours. A release exactly 24 hours old is taken, one a second
  // younger is not.
  const Policy day{.bootstrap_protocol = 2, .update_policy = "delayed", .delay_hours = 24};
  // Names a version that the pinned cases list with a future date, as withdrawn and with protocol
  // 3; only the first of these can be selected.
  const Policy pinned{.bootstrap_protocol = 2, .update_policy = "pinned", .version = "2026.11.20.1"};
  const std::string none = "no compatible release satisfies the upgrade policy";
  std::vector<SelectCase> cases = {
      {"stable orders by number, not by list or text",
       stable,
       {Published("2026.11.10.10", hours(1)), Published("2026.11.10.9", hours(1))},
       "2026.11.10.10"},
      {"withdrawn and other protocols are skipped",
       stable,
       {Published("2026.11.9.1", hours(5)), Published("2026.11.10.1", hours(1), 3),
        Published("2026.11.11.1", hours(1), 2, true)},
       "2026.11.9.1"},
      {"manual selects like stable", manual, {Published("2026.11.9.1", hours(5)), Published("2026.11.10.1", hours(1))},
       "2026.11.10.1"},
      {"stable skips a release published ahead of the clock",
       stable,
       {Published("2026.11.9.1", hours(5)), Published("2026.11.10.1", -seconds(1))},
       "2026.11.9.1"},
      {"delayed skips one published 23 h ago",
       day,
       {Published("2026.11.20.1", hours(23)), Published("2026.11.19.1", hours(30))},
       "2026.11.19.1"},
      {"delayed takes one published exactly 24 h ago", day, {Published("2026.11.20.1", hours(24))}, "2026.11.20.1"},
      {"delayed one second short", day, {Published("2026.11.20.1", hours(24) - seconds(1))}, none},
      {"delayed with only a recent release", day, {Published("2026.11.20.1", hours(23))}, none},
      {"pinned published in the future",
       pinned,
       {Published("2026.11.20.1", -hours(48)), Published("2026.11.21.1", hours(48))},
       "2026.11.20.1"},
      {"pinned and withdrawn", pinned, {Published("2026.11.20.1", hours(48), 2, true)}, none},
      {"pinned to a protocol 3 release", pinned, {Published("2026.11.20.1", hours(48), 3)}, none},
      {"a wrapping build number is no newer, listed first",
       stable,
       {Published("2026.1.1.18446744073709551617", hours(1)), Published("2026.1.1.1", hours(1))},
       "2026.1.1.1"},
      {"a wrapping build number is no newer, listed last",
       stable,
       {Published("2026.1.1.1", hours(1)), Published("2026.1.1.18446744073709551617", hours(1))},
       "2026.1.1.1"},
      {"empty catalog", stable, {}, none},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand and not through VerifyCatalog, which would refuse the overlong build numbers
    // that two of the cases need.
    Catalog catalog{.schema = 2, .generated = now, .expires = now.Add(hours(1)), .releases = c.releases};
    auto got = SelectRelease(c.policy, now, catalog);
    // Version and error text share one expected string, so a wrong failure shows its message in
    // the output.
    EXPECT_EQ(got ? got->version : got.error().message(), c.want);
  }
  // Eligibility alone ignores the protocol: a pinned withdrawn release is
  // still the policy's choice, only selection refuses it.
  EXPECT_TRUE(Eligible(pinned, Published("2026.11.20.1", hours(1), 3, true), now));
  // The same withdrawn flag under another policy: only "pinned" looks past it.
  EXPECT_FALSE(Eligible(stable, Published("2026.11.20.1", hours(1), 2, true), now));
  // Only the delayed channel waits, whatever delay an unchecked policy holds.
  EXPECT_TRUE(Eligible({.bootstrap_protocol = 2, .update_policy = "stable", .delay_hours = 48},
                       Published("2026.11.20.1", hours(1)), now));
  // Taken as it stands, a delay of -48 would put the cutoff two days ahead and admit this release,
  // which is published an hour from now. Counted as 0, it refuses it.
  EXPECT_FALSE(Eligible({.bootstrap_protocol = 2, .update_policy = "delayed", .delay_hours = -48},
                        Published("2026.11.20.1", -hours(1)), now));
}

// Joins the two halves: a catalog that went through VerifyCatalog is passed to SelectRelease. The
// newer release is listed with protocol 3, so verification keeps it and selection falls back to
// the older one.
TEST(Catalog, SelectsFromACatalogSignedWithTheCommandLine) {
  TestSigner key;
  auto catalog = VerifyCatalog(
      Envelope(key, Payload(Entry("2026.11.20.1") + "," + Entry("2026.11.21.1", std::string(64, 'b'), "", 3))),
      key.PublicKeyBase64(), kNow);
  ASSERT_TRUE(catalog) << catalog.error().message();
  auto got = SelectRelease({.bootstrap_protocol = 2, .update_policy = "stable"}, kNow, *catalog);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version, "2026.11.20.1");
}

}  // namespace catalog_test
}  // namespace velmor::managed
