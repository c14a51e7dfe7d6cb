/*
 * Pins the digest rule and the reference grammar through the public functions, with tables of
 * inputs and the exact text or error expected. The normalising cases go in through ParseNormalized
 * and back out through String, so splitting and joining are tested together. Exact messages matter
 * here: rewording an error in the grammar fails these tests.
 */
#include "ocigrammar/ocigrammar.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::ocigrammar {
namespace {

TEST(DigestRule, ReasonsInOrder) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string digest;
    std::string reason;  // empty: passes
  };
  // The cases cover each exit of CheckDigest. sha3+x.y_z-1 fits the general grammar and is merely
  // unsupported, while MD5 and ab/c break it and count as format errors.
  const Case cases[] = {
      {"sha256:" + hex64, ""},
      {"sha384:" + std::string(96, '0'), ""},
      {"sha512:" + std::string(128, 'f'), ""},
      {"sha256" + hex64, "invalid checksum digest format"},
      {":" + hex64, "invalid checksum digest format"},
      {"sha256:", "invalid checksum digest format"},
      {"md5:" + std::string(32, 'a'), "unsupported digest algorithm"},
      {"sha3+x.y_z-1:abc=_-", "unsupported digest algorithm"},
      {"MD5:abc", "invalid checksum digest format"},
      {"md5:ab/c", "invalid checksum digest format"},
      {"sha256:" + std::string(63, 'a'), "invalid checksum digest length"},
      {"sha384:" + hex64, "invalid checksum digest length"},
      {"sha256:" + std::string(64, 'A'), "invalid checksum digest format"},
      {"sha256:" + std::string(63, 'a') + "g", "invalid checksum digest format"},
  };
  for (const auto& c : cases) {
    auto r = CheckDigest(c.digest);
    if (c.reason.empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a value.
      EXPECT_TRUE(r.has_value()) << c.digest << ": " << r.error().message();
    } else {
      // Stops the test here, since error() below needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.digest;
      EXPECT_EQ(r.error().message(), c.reason) << c.digest;
    }
  }
  EXPECT_EQ(*CheckDigest("sha512:" + std::string(128, 'f')), base::HashAlgorithm::kSha512);
}

TEST(ReferenceGrammar, NormalisesFamiliarNames) {
  struct Case {
    std::string in, out;
  };
  // index.docker.io turns into docker.io before library/ is added, and docker.io/x/y/z already has
  // a slash in its path and gains nothing.
  const Case cases[] = {
      {"node", "docker.io/library/node"},
      {"node:22", "docker.io/library/node:22"},
      {"team/app", "docker.io/team/app"},
      {"index.docker.io/node", "docker.io/library/node"},
      {"docker.io/x/y/z:1", "docker.io/x/y/z:1"},
      {"localhost/app", "localhost/app"},
      {"localhost:5000/a/b:t", "localhost:5000/a/b:t"},
      {"[::1]:5000/app", "[::1]:5000/app"},
      {"ghcr.io/a__b/c-d.e--f", "ghcr.io/a__b/c-d.e--f"},
      {"node@sha256:" + std::string(64, 'b'), "docker.io/library/node@sha256:" + std::string(64, 'b')},
      {"r.io/a:v1@sha256:" + std::string(64, 'b'), "r.io/a:v1@sha256:" + std::string(64, 'b')},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalized(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->String(), c.out) << c.in;
  }
  auto r = ParseNormalized("r.io/a/b:v1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->domain, "r.io");
  EXPECT_EQ(r->path, "a/b");
  EXPECT_EQ(r->tag, "v1");
}

TEST(ReferenceGrammar, Refusals) {
  struct Case {
    std::string in, err;
  };
  // r.io/app with 64 upper-case B digits matches the loose reference pattern and fails later in
  // CheckDigest, hence the digest message. A tag of 129 characters is one over the limit.
  const Case cases[] = {
      {"team/App", "invalid reference format: repository name (team/App) must be lowercase"},
      {"r.io/App", "invalid reference format: repository name (App) must be lowercase"},
      {"r.io//app", "invalid reference format"},
      {"r.io/app:", "invalid reference format"},
      {"r.io/app:-x", "invalid reference format"},
      {"r.io/app:" + std::string(129, 't'), "invalid reference format"},
      {"r.io/app@sha256:" + std::string(64, 'B'), "invalid checksum digest format"},
      {"r.io/app@md5:" + std::string(32, 'b'), "unsupported digest algorithm"},
      {std::string(64, 'a'),
       "invalid repository name (" + std::string(64, 'a') + "), cannot specify 64-byte hexadecimal strings"},
      {"r.io/" + std::string(251, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalized(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  // The five characters of r.io/ and 250 more are exactly 255, the longest name allowed.
  EXPECT_TRUE(ParseNormalized("r.io/" + std::string(250, 'a')).has_value());
  // Parse is called directly, because ParseNormalized would put a host and namespace before the
  // empty text and report upper case with its own message.
  EXPECT_EQ(Parse("").error().message(), "repository name must have at least one component");
  EXPECT_EQ(Parse("r.io/App").error().message(), "repository name must be lowercase");
}

}  // namespace
}  // namespace velmor::ocigrammar
