/*
 * Exercises reference registration against a real repository in a temporary directory. The fixture
 * imports two versions of one package, which gives the tests two digests to point references at.
 * Results are read back through a resolver, so the checks see what was stored.
 */
#include "publishing/local_refs.h"

#include <gtest/gtest.h>

#include "publishing/adapters.h"
#include "repository/package_fixture.h"
#include "support/tempdir.h"

namespace velmor::publishing {
namespace local_refs_test {

class LocalRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = repository::Repository{.Root = dir_.path(), .DefaultRegistry = "", .DefaultNamespace = ""};
    ASSERT_TRUE(repo_.init());
    first_ = Import("team/reviewer", "1.2.0");
    second_ = Import("team/reviewer", "1.3.0");
  }

  // Returns the digest of the imported package, or "" after a recorded failure; ASSERT is not
  // possible in a function that returns a value.
  std::string Import(const std::string& name, const std::string& version) {
    auto pkg = repository::fixture::MakePackage(name, version);
    auto rec = repo_.ImportSources(ctx_, pkg.Import(""));
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? rec->Digest : "";
  }

  // Gives "" for a reference that doesn't resolve, which never equals an imported digest.
  std::string Target(const std::string& reference) {
    auto rec = resolver().ResolveRecord(reference);
    return rec ? rec->Digest : "";
  }

  // Built anew for each call, so nothing carries over between calls except what the repository
  // holds.
  Resolver resolver() const { return Resolver(repo_); }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  repository::Repository repo_;
  std::string first_, second_;
};

TEST_F(LocalRefs, ALostRaceToTheSameDigestCountsAsDone) {
  const std::string ref = "registry.test/team/reviewer:stable";
  // Plays the winner of the race: the calls below still expect the reference to be absent.
  ASSERT_TRUE(resolver().UpdateRef(ctx_, ref, "", first_));
  // Another process created it first: with the same digest that is done,
  // with another it is the conflict.
  EXPECT_TRUE(RegisterRefCAS(ctx_, resolver(), ref, "", first_));
  auto lost = RegisterRefCAS(ctx_, resolver(), ref, "", second_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(repository::ErrReferenceChanged()));

  // Exact registration creates, keeps and moves.
  ASSERT_TRUE(RegisterExactRef(ctx_, resolver(), "registry.test/team/reviewer:new", second_));
  EXPECT_EQ(Target("registry.test/team/reviewer:new"), second_);
  // The reference already names first_, so this call changes nothing; the next one moves it.
  ASSERT_TRUE(RegisterExactRef(ctx_, resolver(), ref, first_));
  ASSERT_TRUE(RegisterExactRef(ctx_, resolver(), ref, second_));
  EXPECT_EQ(Target(ref), second_);
}

TEST_F(LocalRefs, VersionReferenceOnlyWhenItSaysMore) {
  struct Case {
    oci::Reference ref;
    std::string version;
    std::string want;  // "" for none
  };
  const std::string d = "sha256:" + std::string(64, 'c');
  // A well-formed digest that no package has: the reference's own digest is not what gets
  // registered, rec.Digest is.
  const std::vector<Case> cases = {
      {{"registry.test", "team/reviewer", "", d}, " 1.2.0 ", "registry.test/team/reviewer:1.2.0"},
      {{"registry.test", "team/reviewer", "stable", ""}, "1.2.0", "registry.test/team/reviewer:1.2.0"},
      {{"registry.test", "team/reviewer", "1.2.0", ""}, "1.2.0", ""},
      {{"registry.test", "team/reviewer", "stable", ""}, "LATEST", ""},
      {{"registry.test", "team/reviewer", "stable", ""}, " ", ""},
  };
  for (const Case& c : cases) {
    repository::Record rec;
    // Every case registers the same digest, so the second one finds its reference already in
    // place.
    rec.Digest = first_;
    rec.Version = c.version;
    ASSERT_TRUE(RegisterVersionRef(ctx_, resolver(), c.ref, rec)) << c.ref.Locator();
    if (!c.want.empty()) {
      EXPECT_EQ(Target(c.want), first_) << c.ref.Locator();
    }
  }
  // Catches references that should not have been made: the last three cases are refused for the
  // same tag, for "latest" in another letter case and for a blank version. The first two build one
  // and the same name.
  auto refs = repo_.ReferenceEntries();
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), 1u) << "one version reference, registered twice";
}

}  // namespace local_refs_test
}  // namespace velmor::publishing
