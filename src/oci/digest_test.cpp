/*
 * Pins the digest texts and the exact error messages of the digest functions. Expected values come
 * from Digest itself or from the base hash functions, except for the empty input, whose known
 * SHA-256 is written out.
 */
#include "oci/digest.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"

namespace velmor::oci {
namespace {

TEST(Digest, OfNothing) {
  EXPECT_EQ(Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseDigest, KeepsValidAndQuotesInvalid) {
  const std::string good = Digest("x");
  EXPECT_EQ(ParseDigest(good).value(), good);
  // substr(7) skips the seven characters of "sha256:", so the prefix stays valid and the refusal
  // is due to the upper-case hex alone.
  std::string upper = "sha256:" + base::ToUpper(good.substr(7));
  EXPECT_EQ(ParseDigest(upper).error().message(), "invalid or unsupported digest \"" + upper + "\"");
  // The newline must come out as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(ParseDigest("a\nb").error().message(), "invalid or unsupported digest \"a\\nb\"");
}

TEST(VerifyDigest, AlgorithmsAndErrors) {
  const std::string data = "package bytes";
  const std::string sha256 = Digest(data);
  EXPECT_TRUE(VerifyDigest(data, sha256).has_value());
  EXPECT_TRUE(VerifyDigest(data, "sha384:" + base::HexEncode(base::Sha384(data))).has_value());
  EXPECT_TRUE(VerifyDigest(data, "sha512:" + base::HexEncode(base::Sha512(data))).has_value());

  struct Case {
    std::string expected, message;
  };
  const std::string upper = "sha256:" + base::ToUpper(sha256.substr(7));
  // The first three texts fail the syntax check; the last two are well formed and reach the hash
  // comparison, whose message carries no quotes.
  const Case cases[] = {
      {upper, "invalid digest \"" + upper + "\": invalid checksum digest format"},
      {"md5:" + std::string(32, 'a'),
       "invalid digest \"md5:" + std::string(32, 'a') + "\": unsupported digest algorithm"},
      {"sha256:" + std::string(63, 'a'),
       "invalid digest \"sha256:" + std::string(63, 'a') + "\": invalid checksum digest length"},
      {Digest("other"), "digest mismatch for " + Digest("other")},
      {"sha512:" + std::string(128, 'a'), "digest mismatch for sha512:" + std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    auto st = VerifyDigest(data, c.expected);
    ASSERT_FALSE(st.has_value()) << c.expected;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velmor::oci
