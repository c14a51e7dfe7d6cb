/*
 * Checks reference parsing and the accessors through tables of input and expected result.
 * Successful cases compare whole Reference values, so a wrongly filled tag or digest shows up as
 * well as a wrong name. Refused cases compare the full message.
 */
#include "oci/reference.h"

#include <gtest/gtest.h>

namespace velmor::oci {
namespace {

constexpr std::string_view D = "registry.example.test";
constexpr std::string_view N = "team";
// 64 hex digits, the length a sha256 digest needs to pass the digest check.
const std::string kDigest = "sha256:" + std::string(64, 'd');

TEST(ParseReferenceWithDefaults, Forms) {
  struct Case {
    std::string text;
    Reference want;
  };
  // The wanted fields are registry, repository, tag and digest. A lone name gets registry and
  // namespace, "other/reviewer" only the registry. For docker.io/node the "library/" comes from
  // the grammar, since a name with a registry takes no default namespace.
  const Case cases[] = {
      {"reviewer", {"registry.example.test", "team/reviewer", "latest", ""}},
      {"  other/reviewer:1.2.0 \n", {"registry.example.test", "other/reviewer", "1.2.0", ""}},
      {"localhost/app", {"localhost", "app", "latest", ""}},
      {"localhost:5000/a/b", {"localhost:5000", "a/b", "latest", ""}},
      {"r.io/app:v", {"r.io", "app", "v", ""}},
      {"host:5000/app", {"host:5000", "app", "latest", ""}},
      {"[::1]:5000/app", {"[::1]:5000", "app", "latest", ""}},
      {"reviewer@" + kDigest, {"registry.example.test", "team/reviewer", "", kDigest}},
      {"a/b:t@" + kDigest, {"registry.example.test", "a/b", "t", kDigest}},
      {"docker.io/node", {"docker.io", "library/node", "latest", ""}},
  };
  for (const auto& c : cases) {
    auto r = ParseReferenceWithDefaults(c.text, D, N);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Slashes around the defaults make no difference.
  EXPECT_EQ(ParseReferenceWithDefaults("reviewer", "registry.example.test/", "/team/").value(),
            ParseReferenceWithDefaults("reviewer", D, N).value());
}

TEST(ParseReferenceWithDefaults, Refusals) {
  struct Case {
    std::string text, ns, message;
  };
  // The outer message quotes the trimmed input, while the inner one shows the name after the
  // defaults were added. The empty namespace makes "registry.example.test//reviewer", which is
  // malformed.
  const Case cases[] = {
      {"  ", "team", "reference is required"},
      {"oci://r.io/app", "team", "reference must not include a URL scheme"},
      {"a@b@c", "team", "invalid reference: repeated digest separator"},
      {" Reviewer ", "team",
       "invalid OCI reference \"Reviewer\": invalid reference format: repository name (team/Reviewer) must be lowercase"},
      {"reviewer", "", "invalid OCI reference \"reviewer\": invalid reference format"},
      {"a/b@sha256:abc", "team", "invalid OCI reference \"a/b@sha256:abc\": invalid reference format"},
  };
  for (const auto& c : cases) {
    auto r = ParseReferenceWithDefaults(c.text, D, c.ns);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Reference, Accessors) {
  Reference tagged{"r.io", "team/sub/reviewer", "1.0", ""};
  EXPECT_EQ(tagged.Name(), "r.io/team/sub/reviewer");
  EXPECT_EQ(tagged.Locator(), "r.io/team/sub/reviewer:1.0");
  EXPECT_EQ(tagged.ManifestReference(), "1.0");
  EXPECT_EQ(tagged.ShortName(), "reviewer");
  // With tag and digest both set, the tag appears in neither the locator nor the manifest
  // reference.
  Reference both{"r.io", "app", "1.0", kDigest};
  EXPECT_EQ(both.Locator(), "r.io/app@" + kDigest);
  EXPECT_EQ(both.ManifestReference(), kDigest);
  EXPECT_EQ(both.ShortName(), "app");
}

}  // namespace
}  // namespace velmor::oci
