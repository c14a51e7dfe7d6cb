// Equivalent manifests: the package's manifest bytes named by a SHA-512
// digest become a second record linked to the canonical one.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "oci/digest.h"
#include "repository/fixture_test.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace equivalent_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

// The hash is hex-encoded to 128 digits, the same length as the all-zero digest used further down.
std::string Sha512Digest(std::string_view data) { return "sha512:" + base::HexEncode(base::Sha512(data)); }

// The steps share one repository and build on each other: import, linked commit, repeat, refusals.
// The layer is damaged last because no later call could use the package after that.
TEST(RepositoryEquivalentManifest, CommitsALinkedRecordOnceAndRefusesOtherBytes) {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1", .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
  fs::create_directory(repo.Root);
  ASSERT_TRUE(repo.init());
  auto ctx = base::Context::Background();
  auto pkg = fixture::MakePackage("acme/tool", "1.0.0");
  auto src = repo.ImportSources(ctx, pkg.Import("tool:1"));
  ASSERT_TRUE(src) << src.error().message();
  const std::string& bytes = pkg.manifest.Bytes;
  const std::string target = Sha512Digest(bytes);

  // Same digest: the source, nothing written, the layer not even read.
  auto before = testpkg::StateFiles(repo.Root);
  auto same = repo.CommitEquivalentManifest(ctx, src->Digest, src->Digest, bytes);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *src);
  // The snapshots compare relative paths and bytes but skip tmp and the publication locks, so
  // taking a lock does not count as a change.
  EXPECT_EQ(testpkg::StateFiles(repo.Root), before);

  auto rec = repo.CommitEquivalentManifest(ctx, src->Digest, target, bytes);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Digest, target);
  EXPECT_EQ(rec->ManifestDigest, target);
  // The imported source serves as the canonical record here, so the link is its own digest.
  EXPECT_EQ(rec->CanonicalAliasDigest, src->Digest);
  EXPECT_EQ(rec->LayerDigest, src->LayerDigest);
  EXPECT_EQ(velmor::testing::ReadFile(repo.Root + "/manifests/" + Key(target)), bytes);
  // Reading the record back shows that what the call returned is also what was stored.
  auto loaded = repo.record(target);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, *rec);
  // The second record joins the package's aliases; the check stays healthy.
  auto targets = repo.readAlias("acme/tool");
  ASSERT_TRUE(targets) << targets.error().message();
  EXPECT_NE(std::find(targets->begin(), targets->end(), target), targets->end());
  auto report = repo.CheckAll(ctx);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->Healthy);

  // Again: the committed target, nothing written.
  before = testpkg::StateFiles(repo.Root);
  // This takes the branch for an existing target, which compares the stored fields and manifest
  // bytes. The snapshot was taken anew because the first commit added files.
  auto again = repo.CommitEquivalentManifest(ctx, src->Digest, target, bytes);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *rec);
  EXPECT_EQ(testpkg::StateFiles(repo.Root), before);

  // One white-space character more is another manifest.
  std::string spaced = bytes + " ";
  // The target is computed from the spaced bytes, so the target check would pass; the expected
  // prefix shows that the source check is what refuses them.
  auto mismatch = repo.CommitEquivalentManifest(ctx, src->Digest, Sha512Digest(spaced), spaced);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("source manifest bytes mismatch: ")) << mismatch.error().message();
  // The bytes are the source's own and pass the first digest check, so this reaches the second one
  // with a digest of the right length but the wrong value.
  auto wrong_target = repo.CommitEquivalentManifest(ctx, src->Digest, "sha512:" + std::string(128, '0'), bytes);
  ASSERT_FALSE(wrong_target);
  EXPECT_TRUE(wrong_target.error().message().starts_with("target manifest bytes mismatch: "));
  auto empty = repo.CommitEquivalentManifest(ctx, src->Digest, target, "");
  ASSERT_FALSE(empty);
  // The size check has no underlying cause to append, so the whole message can be compared.
  EXPECT_EQ(empty.error().message(), "manifest must be between 1 byte and 4 MiB");
  // The digest has the right form but names no record. The error must still test as not found
  // after passing through the lock release.
  auto absent = repo.CommitEquivalentManifest(ctx, "sha256:" + std::string(64, 'e'), target, bytes);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::IsNotExist(absent.error())) << absent.error().message();

  // A damaged layer is refused before anything is written.
  velmor::testing::WriteFile(repo.Root + "/blobs/" + Key(src->LayerDigest), "broken");
  // A SHA-384 target has no record yet and matches the bytes, which leaves the overwritten layer
  // as the only reason to refuse.
  auto damaged = repo.CommitEquivalentManifest(ctx, src->Digest, "sha384:" + base::HexEncode(base::Sha384(bytes)), bytes);
  ASSERT_FALSE(damaged);
}

}  // namespace equivalent_test
}  // namespace velmor::repository
