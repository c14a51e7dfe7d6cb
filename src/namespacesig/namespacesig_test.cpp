/*
 * Checks how namespace signatures and trust bundles are parsed, and how the chain from root to
 * artifact is verified. The signed documents come from a shared chain that is built on first use
 * and handed out const, so tests work on copies of it. The parse tests swap one JSON member at a
 * time and compare the exact error text. The Verify tests parse the good documents first and then
 * edit the structs, which skips the parser, so the checks inside Verify have to catch the change.
 */
#include "namespacesig/namespacesig.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/signing_root.h"
#include "namespacesig/namespacesig_build_values.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "support/signer.h"

namespace velmor::namespacesig {
namespace {

// A well-formed digest: 64 lower-case hex digits after the prefix. The form tests below show that
// upper case or 63 digits would be refused.
const std::string kDigest = "sha256:" + std::string(64, '7');

// One root, one namespace key, and the documents they sign; made once,
// since every signature runs the openssl tool.
struct Chain {
  // The root signs the bundle. The namespace key is both the key that bundle delegates and the
  // signer of the envelope.
  testing::TestSigner root;
  testing::TestSigner nsKey;
  testing::NamespaceFields fields;
  std::string bundle;
  std::string envelope;

  Chain() {
    // Must be set before the signing calls, because the envelope's signature covers the digest; a
    // later change would leave a document that fails verification.
    fields.SubjectDigest = kDigest;
    bundle = testing::SignedTrustBundle(root, nsKey, fields, build::kTrustLabel);
    envelope = testing::SignedNamespaceEnvelope(nsKey, fields, build::kSignatureLabel);
  }
  // Pairs the key ID from the signed fields with the key that really signed the bundle, so Verify
  // accepts this root without a server.
  Root TheRoot() const { return Root{fields.RootKeyID, root.PublicKeyBase64()}; }
};

// The static is built on the first call and reused by later ones. Tests get a const reference, so
// one test cannot spoil the documents for the next.
const Chain& SharedChain() {
  static const Chain c;
  return c;
}

// The document with one member replaced.
std::string With(const std::string& doc, const std::string& key, base::JSON value) {
  // The signature is not made again after the edit, so the result suits tests of parsing but would
  // not pass Verify.
  base::JSON j = base::Parse(doc).value();
  // A discarded JSON value is the signal to remove the member instead of replacing it.
  if (value.is_discarded()) {
    j.erase(key);
  } else {
    // Adds the member when the key is absent. The match here is exact, so "TEAMID" lands beside
    // "teamId" rather than replacing it.
    j[key] = std::move(value);
  }
  return base::Write(j);
}

TEST(Labels, HaveTheirFixedLengths) {
  // The test signer puts these labels into what it signs, and the signed messages open with them.
  // This pins their byte lengths, not their text.
  EXPECT_EQ(std::string_view(build::kTrustLabel).size(), 32u);
  EXPECT_EQ(std::string_view(build::kSignatureLabel).size(), 36u);
}

TEST(ParseEnvelope, FormRules) {
  const std::string& env = SharedChain().envelope;
  auto parsed = ParseEnvelope(env);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The line after this one adds a second spelling of the team ID with the same value, so its
  // outcome does not depend on which spelling the reader prefers.
  EXPECT_EQ(parsed->TeamID, "team_123");
  // Unknown members are ignored and names match without regard to case.
  EXPECT_TRUE(ParseEnvelope(With(With(env, "extra", 1), "TEAMID", "team_123")).has_value());

  struct Case {
    std::string key;
    base::JSON value;
    std::string want;
  };
  // The last case carries specVersion as the string "1", so it fails while decoding and gets the
  // decoder's message; the number 2 decodes well and is then refused as a format. The repository
  // cases cover another namespace, a missing second part and upper case.
  const Case cases[] = {
      {"specVersion", 2, "unsupported namespace signature format"},
      {"mediaType", "application/vnd.ferrowick.namespace-trust.v1+json", "unsupported namespace signature format"},
      {"repository", "other/reviewer", "incomplete namespace signature"},
      {"repository", "team", "incomplete namespace signature"},
      {"repository", "team/Reviewer", "incomplete namespace signature"},
      {"registry", "Registry.example.test", "incomplete namespace signature"},
      {"registry", "r.io/x", "incomplete namespace signature"},
      {"registry", "  ", "incomplete namespace signature"},
      {"namespace", "Team", "incomplete namespace signature"},
      {"teamId", "   ", "incomplete namespace signature"},
      {"signedAt", "", "incomplete namespace signature"},
      {"subjectDigest", "sha256:" + std::string(64, 'A'), "invalid namespace signature subject digest"},
      {"subjectDigest", "sha256:" + std::string(63, 'a'), "invalid namespace signature subject digest"},
      {"subjectDigest", "sha512:" + std::string(128, 'a'), "invalid namespace signature subject digest"},
      {"specVersion", "1", "decode namespace signature: json: cannot unmarshal string into field specVersion of type int64"},
  };
  for (const auto& c : cases) {
    // Every case starts again from the good envelope, so a single rule is broken at a time and the
    // message can be tied to it.
    auto r = ParseEnvelope(With(env, c.key, c.value));
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), c.want) << c.key << "=" << c.value.dump();
  }
  // rfind with position 0 tests for a prefix. The rest of the message is the JSON parser's own
  // wording and is left open.
  EXPECT_EQ(ParseEnvelope("[").error().message().rfind("decode namespace signature: ", 0), 0u);
}

TEST(ParseTrustBundle, FormRules) {
  const std::string& bundle = SharedChain().bundle;
  ASSERT_TRUE(ParseTrustBundle(bundle).has_value());
  // 32 bytes encode to 44 characters ending in one "=". The case that cuts the last character
  // therefore tests that missing padding is refused.
  const std::string key = base::Base64Encode(std::string(32, 'k'), base::Base64Variant::kStd);
  struct Case {
    std::string key;
    base::JSON value;
    std::string want;
  };
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell
  // them apart and the decoded size has to be checked. Bytes of 0xfb encode to "-" and "_" in the
  // URL alphabet, where the standard one has "+" and "/", so that case fails on its alphabet.
  const Case cases[] = {
      {"specVersion", 2, "unsupported namespace trust format"},
      {"mediaType", "application/vnd.ferrowick.namespace-signature.v1+json", "unsupported namespace trust format"},
      {"rootKeyId", " ", "incomplete namespace trust bundle"},
      {"issuedAt", "", "incomplete namespace trust bundle"},
      {"publicKey", base::Base64Encode(std::string(32, '\xfb'), base::Base64Variant::kURL),
       "invalid namespace public key: expected a 32-byte base64 Ed25519 key"},
      {"publicKey", key.substr(0, key.size() - 1), "invalid namespace public key: expected a 32-byte base64 Ed25519 key"},
      {"publicKey", base::Base64Encode(std::string(31, 'k'), base::Base64Variant::kStd),
       "invalid namespace public key: expected a 32-byte base64 Ed25519 key"},
      {"publicKey", base::Base64Encode(std::string(33, 'k'), base::Base64Variant::kStd),
       "invalid namespace public key: expected a 32-byte base64 Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = ParseTrustBundle(With(bundle, c.key, c.value));
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), c.want) << c.key;
  }
}

// The whole chain: the stand-in serves the root, the signer makes bundle
// and envelope, and Verify passes with the fetched root.
TEST(Verify, ChainWithTheServicesRoot) {
  const Chain& chain = SharedChain();
  auto srv = standin::StandIn::Start();
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  // The server must hand out the key that signed the chain's bundle, under the key ID the bundle
  // names; otherwise the fetched root would not match.
  standin::SetSigningRoot(**srv, chain.fields.RootKeyID, chain.root.PublicKeyBase64());
  auto client = ferrowick::NewClientWithBaseURL((*srv)->BaseURL());
  auto fetched = ferrowick::NamespaceTrustRoot(client, base::Context::Background(), standin::kDefaultToken);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  const Root root{fetched->KeyID, fetched->PublicKey};

  const Envelope env = ParseEnvelope(chain.envelope).value();
  const TrustBundle bundle = ParseTrustBundle(chain.bundle).value();
  auto st = Verify("registry.example.test", "team/reviewer", kDigest, env, bundle, root);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // The caller's values are normalised; the documents' are not.
  EXPECT_TRUE(Verify(" REGISTRY.example.test ", "Team/Reviewer", kDigest + "\n", env, bundle, root).has_value());
  // The root's key ID is trimmed before it is compared, so blanks and a line feed around it do no
  // harm.
  EXPECT_TRUE(Verify("registry.example.test", "team/reviewer", kDigest, env, bundle,
                     Root{"  " + root.KeyID + "\n", root.PublicKey})
                  .has_value());

  // Any covered field changed breaks a signature.
  std::vector<std::function<void(Envelope&, TrustBundle&)>> changes = {
      [](Envelope& e, TrustBundle&) { e.SignedAt = "2026-12-01T10:00:01Z"; },
      [](Envelope& e, TrustBundle&) { e.Registry = "other.example.test"; },
      [](Envelope& e, TrustBundle&) { e.Repository = "team/other"; },
      [](Envelope& e, TrustBundle&) { e.SubjectDigest = "sha256:" + std::string(64, '8'); },
      [](Envelope& e, TrustBundle& b) { e.TeamID = b.TeamID = "team_124"; },
      [](Envelope& e, TrustBundle& b) { e.KeyID = b.KeyID = "ns-key-2"; },
      [](Envelope& e, TrustBundle& b) {
        // Namespace and repository move together, in both documents where both have the field.
        // That keeps the form and identity checks satisfied and leaves the signature to fail.
        e.Namespace = b.Namespace = "team2";
        e.Repository = "team2/reviewer";
      },
      [](Envelope&, TrustBundle& b) { b.IssuedAt = "2026-11-01T09:00:01Z"; },
      [&](Envelope&, TrustBundle& b) { b.PublicKey = chain.root.PublicKeyBase64(); },
      [](Envelope& e, TrustBundle&) { e.Signature = e.Signature.substr(0, 10) + (e.Signature[10] == 'A' ? "B" : "A") +
                                                    e.Signature.substr(11); },
  };
  // Changes start from fresh copies and do not add up. The edit to the signature text swaps the
  // character at index 10 for a different one, so it is still base64 of 64 bytes and fails as a
  // signature, not on its form.
  for (std::size_t i = 0; i < changes.size(); i++) {
    Envelope e = env;
    TrustBundle b = bundle;
    changes[i](e, b);
    // The caller's values are taken from the altered envelope, so the comparison with the artifact
    // passes and cannot hide the signature check. Which of the two messages appears depends on
    // whether the bundle or just the envelope was touched.
    auto r = Verify(e.Registry, e.Repository, e.SubjectDigest, e, b, root);
    ASSERT_FALSE(r.has_value()) << "change " << i;
    EXPECT_TRUE(r.error().message() == "namespace signature verification failed" ||
                r.error().message() == "namespace trust delegation verification failed")
        << "change " << i << ": " << r.error().message();
  }
}

TEST(Verify, MismatchesInOrder) {
  const Chain& chain = SharedChain();
  const Envelope env = ParseEnvelope(chain.envelope).value();
  const TrustBundle bundle = ParseTrustBundle(chain.bundle).value();
  const Root root = chain.TheRoot();
  auto text = [&](std::string_view reg, std::string_view repo, std::string_view digest, const Envelope& e,
                  const TrustBundle& b, const Root& r) {
    auto st = Verify(reg, repo, digest, e, b, r);
    // Success becomes an empty string, so a check that wrongly passes shows up as a text mismatch.
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(text("registry.example.test", "team/other", kDigest, env, bundle, root),
            "signature source registry.example.test/team/reviewer does not match artifact "
            "registry.example.test/team/other");
  EXPECT_EQ(text("registry.example.test", "team/reviewer", "sha256:" + std::string(64, '8'), env, bundle, root),
            "signature subject \"" + kDigest + "\" does not match artifact \"sha256:" + std::string(64, '8') + "\"");
  // Changing the team also spoils the root's signature over the bundle. The identity message is
  // expected all the same, so that comparison has to run before the signatures are checked.
  TrustBundle otherTeam = bundle;
  otherTeam.TeamID = "team_999";
  EXPECT_EQ(text("registry.example.test", "team/reviewer", kDigest, env, otherTeam, root),
            "namespace signature and trust bundle identity do not match");
  EXPECT_EQ(text("registry.example.test", "team/reviewer", kDigest, env, bundle, Root{"root-2", root.PublicKey}),
            "trust bundle root \"root-1\" does not match fetched root \"root-2\"");
  // "AAAA" is valid base64 but decodes to 3 bytes, so it is the key's size that is refused here.
  EXPECT_EQ(text("registry.example.test", "team/reviewer", kDigest, env, bundle, Root{"root-1", "AAAA"}),
            "invalid namespace root public key: expected a 32-byte base64 Ed25519 key");
  // 63 bytes encode to 84 characters without padding, which decode cleanly and then fail the size
  // check.
  TrustBundle badSig = bundle;
  badSig.Signature = base::Base64Encode(std::string(63, 's'), base::Base64Variant::kStd);
  EXPECT_EQ(text("registry.example.test", "team/reviewer", kDigest, env, badSig, root),
            "invalid trust bundle signature: expected a 64-byte base64 Ed25519 signature");
  Envelope badEnvSig = env;
  badEnvSig.Signature = "!";
  EXPECT_EQ(text("registry.example.test", "team/reviewer", kDigest, badEnvSig, bundle, root),
            "invalid namespace signature: expected a 64-byte base64 Ed25519 signature");
  // A document with upper case never verifies, whatever the caller passes.
  Envelope upper = env;
  // The struct is edited after parsing, so this message shows that Verify repeats the form checks
  // itself, and does so before it looks at the signature.
  upper.Registry = "Registry.example.test";
  EXPECT_EQ(text("Registry.example.test", "team/reviewer", kDigest, upper, bundle, root), "incomplete namespace signature");
}

}  // namespace
}  // namespace velmor::namespacesig
