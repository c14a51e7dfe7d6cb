/*
 * Pins the reference rules with tables of inputs and expected texts, most of them edge cases where
 * a looser match would give another answer. The functions are called directly, on plain strings
 * and on account structs filled in by hand, so no registry or network is involved. Table loops
 * print the failing input.
 */
#include "publishing/remote_refs.h"

#include <gtest/gtest.h>

#include "ferrowick/accounts.h"
#include "ferrowick/config_store.h"

namespace velmor::publishing {
namespace remote_refs_test {

TEST(RemoteRefs, CatalogShortReferences) {
  // The near misses matter most: "depot/circle" only shares the alias's first letters,
  // "library/security/foo" must not gain a second prefix, and "localhost:5000/foo" has two
  // segments but no category first.
  const std::pair<std::string, std::string> cases[] = {
      {"security/foo", "library/security/foo"},
      {" Security/foo:1.0 ", "library/Security/foo:1.0"},
      {"web/foo@sha256:abc", "library/web/foo@sha256:abc"},
      {"depot/ci", "library/ci/depot"},
      {"depot/ci:2", "library/ci/depot:2"},
      {"depot/ci@sha256:abc", "library/ci/depot@sha256:abc"},
      {"depot/circle", "depot/circle"},
      {"acme/foo", "acme/foo"},
      {"library/security/foo", "library/security/foo"},
      {"security/foo/bar", "security/foo/bar"},
      {"security", "security"},
      {"localhost:5000/foo", "localhost:5000/foo"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalCatalogReference(in), want) << in;
  EXPECT_EQ(CatalogCategories().size(), 12u);
}

TEST(RemoteRefs, HostTests) {
  for (const char* host : {"localhost:5000", "LocalHost", "127.0.0.1:5000", "127.8.9.1", "[::1]:5000", "[::1]", "::1"}) {
    EXPECT_TRUE(HasLocalhostPort(host)) << host;
    EXPECT_TRUE(IsHostedNamespaceRegistry(host, "registry.example.test")) << host;
  }
  for (const char* host : {"registry.example.test:5000", "128.0.0.1", "localhost.example", ""}) {
    EXPECT_FALSE(HasLocalhostPort(host)) << host;
  }
  EXPECT_TRUE(IsHostedNamespaceRegistry(" Registry.Example.Test ", "registry.example.test"));
  EXPECT_FALSE(IsHostedNamespaceRegistry("ghcr.example", "registry.example.test"));
}

TEST(RemoteRefs, ExplicitRegistry) {
  for (const char* ref : {"localhost/a", "localhost:5000/a:1", "registry.example/a/b@sha256:ab", "h:1/a"}) {
    EXPECT_TRUE(HasExplicitRegistry(ref)) << ref;
  }
  // A dot or colon counts only in a first segment followed by a slash: "sha256:0123" and "a.b"
  // have no slash, and in "team/x.y:1" the dot comes after it.
  for (const char* ref : {"reviewer:1.0.0", "team/reviewer:1.0", "sha256:0123", "localhost", "a.b", "team/x.y:1"}) {
    EXPECT_FALSE(HasExplicitRegistry(ref)) << ref;
  }
}

TEST(RemoteRefs, NamespacesAndDefaultReferences) {
  // In "Ünï cödé" the bytes of "ï" and the space after it merge into one "-"; the dashes left at
  // both ends by "Ü" and "é" are then trimmed.
  const std::pair<std::string, std::string> cleaned[] = {
      {"Acme Corp", "acme-corp"}, {"  -Acme--Corp.  ", "acme--corp"}, {"Ünï cödé", "n-c-d"},
      {"a  !!b", "a-b"},          {"a- b", "a-b"},                     {"..x..", "x"},
      {"", ""},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(CleanRegistryNamespace(in), want) << in;

  EXPECT_EQ(DefaultRegistryPushRef("localhost:5000/", "library", "reviewer", ""), "localhost:5000/library/reviewer:latest");
  EXPECT_EQ(DefaultRegistryPushRef("h", "acme-corp", "acme-corp/reviewer", "1"), "h/acme-corp/reviewer:1");
  EXPECT_EQ(DefaultRegistryPushRef("h", "acme-corp", "local/reviewer", "1"), "h/acme-corp/reviewer:1");
  EXPECT_EQ(DefaultRegistryPushRef("h", "acme-corp", "other.example/x/reviewer", "1"), "h/acme-corp/reviewer:1");
  // Outer spaces go before slashes, and "team" stays because it names no registry.
  EXPECT_EQ(DefaultRegistryPushRef("h", "/acme/", " /team/reviewer/ ", "2"), "h/acme/team/reviewer:2");
  // A name equal to the namespace is not nested under itself.
  EXPECT_EQ(DefaultRegistryPushRef("h", "acme", "acme", "2"), "h/acme:2");
  EXPECT_EQ(DefaultRegistryPushRef("h", "", "", "2"), "h/ziruvovod:2");

  ferrowick::Auth auth;
  auth.Namespace = " team ";
  auth.Team = "t";
  // The padding survives: blankness is tested on a trimmed copy, but the original text is
  // returned.
  EXPECT_EQ(RegistryNamespaceFromAuth("", auth), " team ");
  EXPECT_EQ(RegistryNamespaceFromAuth(" ", auth), " team ");
  EXPECT_EQ(RegistryNamespaceFromAuth("cfg", auth), "cfg");

  ferrowick::WhoamiResponse who;
  EXPECT_EQ(RegistryNamespaceFromAccount(who), "");
  // The first team's blank slug falls through to its own name, ahead of "second".
  who.Teams = {{.ID = "1", .Name = "Named", .Slug = " "}, {.ID = "2", .Name = "", .Slug = "second"}};
  EXPECT_EQ(RegistryNamespaceFromAccount(who), "Named");
  // Each step fills a field of higher rank and leaves the earlier ones set, so a changed answer
  // proves precedence rather than mere presence.
  who.Organization.Name = "Org";
  EXPECT_EQ(RegistryNamespaceFromAccount(who), "Org");
  who.Team.Slug = "team-slug";
  EXPECT_EQ(RegistryNamespaceFromAccount(who), "team-slug");
}

}  // namespace remote_refs_test
}  // namespace velmor::publishing
