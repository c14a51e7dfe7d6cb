/*
 * Checks the signing text, parsing, verification and writing of envelopes. Official holds a test
 * key and a keyring that knows it, and makes signed envelopes; VerifyText runs ParseEnvelope and
 * Verify in a row and gives one string, empty on success, so a case compares a single message.
 */
#include "officialsig/officialsig.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "officialsig/officialsig_build_values.h"
#include "support/signer.h"

namespace velmor::officialsig {
namespace {

const std::string kDigest = "sha256:" + std::string(64, '4');

// A signing key and the keyring holding its public half under test-key-0001. The constructor fills
// ring in its body, after key has been made.
struct Official {
  testing::TestSigner key;
  Keyring ring;
  Official() { ring = {{"test-key-0001", key.PublicKey()}}; }
  std::string Envelope(std::string_view digest, std::string_view keyID, std::string_view signedAt) const {
    return testing::SignedOfficialEnvelope(key, digest, keyID, signedAt, build::kSignatureLabel);
  }
};

// One signer for the whole test program, so the tests share a key.
const Official& Shared() {
  static const Official o;
  return o;
}

std::string VerifyText(const std::string& json, std::string_view digest, const Keyring& ring) {
  auto e = ParseEnvelope(json);
  // The prefix tells a parse failure from one of Verify.
  if (!e) return "parse: " + e.error().message();
  auto st = Verify(*e, digest, ring);
  return st ? "" : st.error().message();
}

TEST(DefaultKeyring, HoldsTheConfiguredKey) {
  const Keyring& ring = DefaultKeyring();
  // One entry shows that the configured hex decoded to 32 bytes, since BuildKeyring leaves any
  // other key out.
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.begin()->first.size(), 13u);
  EXPECT_EQ(ring.begin()->first, build::kOfficialKeyID);
  EXPECT_EQ(ring.begin()->second.size(), 32u);
  EXPECT_EQ(std::string_view(build::kSignatureLabel).size(), 29u);
}

TEST(SigningMessage, TrimsEachValue) {
  // The empty signed-at still adds its line feed, which is why the text ends in two.
  EXPECT_EQ(SigningMessage(" sha256:x\n", "\tk ", ""), std::string(build::kSignatureLabel) + "\nsha256:x\nk\n\n");
}

TEST(Verify, OpensslSignatures) {
  const Official& o = Shared();
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "2026-12-01T00:00:00Z"), kDigest, o.ring), "");
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "2026-12-01T00:00:00Z"), kDigest + "\n", o.ring), "");
  // signedAt is trimmed into the message, so surrounding white space verifies.
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "  2026-12-01T00:00:00Z "), kDigest, o.ring), "");
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", ""), kDigest, o.ring), "");
  // ... a key id with it is not in the keyring, a digest with it does not match.
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, " test-key-0001", "t"), kDigest, o.ring),
            "unknown or invalid official key id \" test-key-0001\"");
  EXPECT_EQ(VerifyText(o.Envelope(kDigest + " ", "test-key-0001", "t"), kDigest, o.ring),
            "signature subject \"" + kDigest + " \" does not match artifact \"" + kDigest + "\"");
  // Digests are compared by byte, so the same hex in another case is a different subject.
  const std::string upper = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(VerifyText(o.Envelope(upper, "test-key-0001", "t"), "sha256:" + std::string(64, 'a'), o.ring),
            "signature subject \"" + upper + "\" does not match artifact \"sha256:" + std::string(64, 'a') + "\"");
  // The built-in keyring does not know the test key.
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "t"), kDigest, DefaultKeyring()),
            "unknown or invalid official key id \"test-key-0001\"");
  // Dropping one byte leaves 31, which counts as an unknown key.
  Keyring shortKey = {{"test-key-0001", o.key.PublicKey().substr(1)}};
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "t"), kDigest, shortKey),
            "unknown or invalid official key id \"test-key-0001\"");
  // The right id with another signer's key gets as far as the signature check itself.
  testing::TestSigner other;
  Keyring wrongKey = {{"test-key-0001", other.PublicKey()}};
  EXPECT_EQ(VerifyText(o.Envelope(kDigest, "test-key-0001", "t"), kDigest, wrongKey),
            "official signature verification failed");
}

TEST(Verify, ChangedFieldsFail) {
  const Official& o = Shared();
  base::JSON doc = base::Parse(o.Envelope(kDigest, "test-key-0001", "2026-12-01T00:00:00Z")).value();
  // Copies the document and swaps one member without signing again, so doc stays intact for the
  // next case.
  auto with = [&](const char* key, base::JSON v) {
    base::JSON d = doc;
    d[key] = std::move(v);
    return base::Write(d);
  };
  EXPECT_EQ(VerifyText(with("signedAt", "2026-12-01T00:00:01Z"), kDigest, o.ring),
            "official signature verification failed");
  EXPECT_EQ(VerifyText(with("specVersion", 2), kDigest, o.ring), "unsupported official signature specVersion 2");
  // The dash belongs to the URL-safe alphabet, not the standard one, and stands at index 2.
  EXPECT_EQ(VerifyText(with("signature", "ab-_"), kDigest, o.ring),
            "invalid signature encoding: illegal base64 data at input byte 2");
  // 63 bytes encode as well-formed base64, so decoding passes and the size check refuses them.
  EXPECT_EQ(VerifyText(with("signature", base::Base64Encode(std::string(63, 's'), base::Base64Variant::kStd)), kDigest,
                       o.ring),
            "invalid signature size");
  EXPECT_EQ(VerifyText(doc.dump(), " ", o.ring), "subject digest is required");
}

TEST(ParseEnvelope, Rules) {
  EXPECT_EQ(ParseEnvelope(R"({"subjectDigest":"d","keyID":"k","signature":"s"})").error().message(),
            "missing specVersion");
  EXPECT_EQ(ParseEnvelope(R"({"specVersion":1,"subjectDigest":"d","keyID":"k","signature":"  "})").error().message(),
            "official signature envelope incomplete");
  EXPECT_TRUE(ParseEnvelope(R"({"specVersion":2,"subjectDigest":"d","keyID":"k","signature":"s"})").has_value());
  // rfind from position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(ParseEnvelope(R"({"specVersion":"1"})").error().message().rfind("parse official signature: json: ", 0), 0u);
}

TEST(MarshalEnvelope, FixedKeyOrder) {
  // KEYID in capitals is read as keyID, extra is dropped, and the missing signedAt is written back
  // as an empty string.
  auto e = ParseEnvelope(R"({"signature":"s<","extra":1,"KEYID":"k","subjectDigest":"d","specVersion":1})").value();
  EXPECT_EQ(MarshalEnvelope(e), R"({"specVersion":1,"subjectDigest":"d","keyID":"k","signedAt":"","signature":"s\u003c"})");
}

}  // namespace
}  // namespace velmor::officialsig
