#include <filesystem>

#include <gtest/gtest.h>

#include "repository/committed_repo_test.h"
#include "repository/fixture_test.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace resolve_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

struct Repo : testpkg::CommittedRepo {
  void Rebuild() { ASSERT_TRUE(repo.rebuildAliases()); }
  // The resolved digest, or the error text.
  std::string Resolve(const std::string& value) {
    auto r = repo.Resolve(value);
    if (!r) return (base::IsNotExist(r.error()) ? "not-exist: " : "error: ") + r.error().message();
    return r->Digest;
  }
};

TEST(VersionPreferred, LenientSemanticOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  } cases[] = {
      {"1.10.0", "1.9.0", true},   {"1.9.0", "1.10.0", false},  {"latest", "2.0.0", true},
      {"2.0.0", "LATEST", false},  {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.1", "1.0.0", false},
      {"beta", "alpha", true},     {"alpha", "beta", false},    {"v2", "1.9.9", true},
      {"1.2", "1.1.9", true},      {"1.0.0+b2", "1.0.0+b1", false}, {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"1.0.0-alpha", "1.0.0-1", true}, {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"", "1.0.0", false},
      {" 1.0.0 ", "", true},       {"latest", "Latest", true},  {"1.0.0", "1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionPreferred(c.candidate, c.current), c.want) << c.candidate << " over " << c.current;
  }
}

TEST(ExplicitReference, RegistryHostsAndDigestsAreExplicit) {
  for (const char* v : {"registry.example/acme/tool:1.0", "localhost/tool", "[::1]:5000/tool", "host:5000/tool",
                        "tool@sha256:0000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_TRUE(ExplicitReference(v)) << v;
  }
  for (const char* v : {"acme/tool", "tool", "tool:1.0", "acme/tool:stable"}) EXPECT_FALSE(ExplicitReference(v)) << v;
}

TEST(Resolve, DigestsAndExplicitReferencesNeverFallBackToAliases) {
  Repo r;
  auto a = r.Commit("tool", "1.0.0");
  r.Ref("registry.example/acme/tool:1.0", a);
  r.Rebuild();
  EXPECT_EQ(r.Resolve(a.manifest_digest), a.manifest_digest);
  EXPECT_EQ(r.Resolve("registry.example/acme/tool:1.0"), a.manifest_digest);
  // A record file without its commit marker is not there.
  auto b = testpkg::MakePackage("other", "1.0.0", "layer other");
  ASSERT_TRUE(testpkg::PlaceContent(r.repo, b));
  ASSERT_TRUE(r.repo.atomicImmutable("records/" + Key(b.manifest_digest) + ".json", EncodeRecord(testpkg::RecordOf(b))));
  EXPECT_TRUE(r.Resolve(b.manifest_digest).starts_with("not-exist")) << r.Resolve(b.manifest_digest);
  // An alias "registry.example/acme/tool" exists, yet the explicit
  // reference with another tag is simply not stored.
  EXPECT_TRUE(r.Resolve("registry.example/acme/tool:2.0").starts_with("not-exist"));
  EXPECT_TRUE(r.Resolve("nothing-here").starts_with("not-exist"));
}

TEST(Resolve, ChoiceAmongCandidates) {
  {
    Repo r;  // one name: the newer version by semantic order
    auto a = r.Commit("tool", "1.9.0"), b = r.Commit("tool", "1.10.0");
    r.Rebuild();
    EXPECT_EQ(r.Resolve("tool"), b.manifest_digest);
    EXPECT_EQ(r.Resolve("tool:1.9.0"), a.manifest_digest);
  }
  {
    Repo r;  // one name and version, no reference: the greater digest
    auto a = r.Commit("tool", "1.0.0", "x"), b = r.Commit("tool", "1.0.0", "y");
    r.Rebuild();
    EXPECT_EQ(r.Resolve("tool"), std::max(a.manifest_digest, b.manifest_digest));
    // The same two behind two different repositories: ambiguous.
    r.Ref("registry.example/one/tool:1", a);
    r.Ref("registry.example/two/tool:1", b);
    r.Rebuild();
    auto got = r.repo.Resolve("tool");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrAmbiguousArtifactAlias()));
    EXPECT_EQ(got.error().message(),
              "ambiguous artifact alias: \"tool\" matches multiple packages; use a fully qualified or tagged reference");
  }
  {
    Repo r;  // two names, one repository: the higher version
    auto a = r.Commit("tool", "1.0.0"), b = r.Commit("tool-next", "2.0.0");
    r.Ref("acme/tool:1", a);
    r.Ref("acme/tool:2", b);
    r.Rebuild();
    EXPECT_EQ(r.Resolve("tool"), b.manifest_digest);
    // Without alias indexes the stored references decide, not names.
    fs::remove_all(r.repo.Root + "/aliases");
    fs::create_directory(r.repo.Root + "/aliases");
    EXPECT_EQ(r.Resolve("tool"), b.manifest_digest);
    EXPECT_EQ(r.Resolve("acme/tool:1"), a.manifest_digest);
    EXPECT_TRUE(r.Resolve("tool-next").starts_with("not-exist"));
    // Had they been two repositories, the name would be ambiguous.
    ASSERT_TRUE(r.repo.DeleteRef(base::Context::Background(), "acme/tool:2", b.manifest_digest));
    r.Ref("other/tool:2", b);
    fs::remove_all(r.repo.Root + "/aliases");
    fs::create_directory(r.repo.Root + "/aliases");
    auto got = r.repo.Resolve("tool");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrAmbiguousArtifactAlias())) << got.error().message();
  }
}

TEST(Resolve, DamagedStateIsReportedNotBypassed) {
  Repo r;
  auto a = r.Commit("tool", "1.0.0"), b = r.Commit("tool", "2.0.0");
  r.Rebuild();
  // A commit marker holding another text.
  ASSERT_TRUE(r.repo.atomic("commits/" + Key(a.manifest_digest) + ".json", b.manifest_digest));
  EXPECT_EQ(r.Resolve("tool"), "error: corrupt commit marker");
  ASSERT_TRUE(r.repo.atomic("commits/" + Key(a.manifest_digest) + ".json", a.manifest_digest));
  EXPECT_EQ(r.Resolve("tool"), b.manifest_digest);
  // A damaged alias index is an error, not a reason to look elsewhere.
  for (const auto& e : fs::directory_iterator(r.repo.Root + "/aliases")) {
    ASSERT_TRUE(r.repo.atomic("aliases/" + e.path().filename().string(), "{not json"));
  }
  EXPECT_TRUE(r.Resolve("tool").starts_with("error: ")) << r.Resolve("tool");
}

}  // namespace resolve_test
}  // namespace velmor::repository
