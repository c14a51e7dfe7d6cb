// Verification, the repository check and repair against content damaged
// the way disks and people damage it: a byte flipped and a file cut short
// with dd, a file removed.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.h"
#include "oci/digest.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace verify_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

struct Repo {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1", .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
  base::Context ctx = base::Context::Background();
  Repo() {
    fs::create_directory(repo.Root);
    EXPECT_TRUE(repo.init());
  }
  Record Import(const fixture::Package& p, const std::string& ref) {
    auto rec = repo.ImportSources(ctx, p.Import(ref));
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? *rec : Record{};
  }
  std::string Path(const std::string& kind, const std::string& digest) const { return repo.Root + "/" + kind + "/" + Key(digest); }
};

const fixture::Package& Tool() {
  static const fixture::Package p = fixture::MakePackage("acme/tool", "1.0.0");
  return p;
}
const fixture::Package& Other() {
  static const fixture::Package p = fixture::MakePackage("acme/other", "2.0.0", fixture::Options{.files = {{"dist/index.js", {"other\n", true}}}});
  return p;
}

// The damage, done by dd on the stored file.
enum class Damage { kFlip, kTruncate, kRemove };
void DamageFile(const std::string& path, Damage d) {
  std::string cmd;
  switch (d) {
    case Damage::kFlip:
      // The first byte replaced by its complement-ish neighbour: 0x00 or 0xff
      // differ from any gzip/JSON first byte we store.
      cmd = "printf '\\377' | dd of='" + path + "' bs=1 seek=0 count=1 conv=notrunc status=none";
      break;
    case Damage::kTruncate:
      cmd = "dd if=/dev/null of='" + path + "' bs=1 seek=7 status=none";
      break;
    case Damage::kRemove:
      cmd = "rm -f '" + path + "'";
      break;
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

RepairSources SourcesOf(const fixture::Package& p) {
  return {{p.layer_desc.Digest, blobsource::Bytes(p.layer)},
          {p.manifest.Manifest.Config.Digest, blobsource::Bytes(p.config)},
          {oci::Digest(p.manifest.Bytes), blobsource::Bytes(p.manifest.Bytes)},
          {oci::Digest(p.yaml), blobsource::Bytes(p.yaml)}};
}

TEST(RepositoryVerify, IntactRepositoryReportsNullListsAndItsReferences) {
  Repo r;
  auto empty = r.repo.CheckAll(r.ctx);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(EncodeCheckReport(*empty), R"({"records":null,"references":{},"healthy":true})");
  Record tool = r.Import(Tool(), "tool:1");
  auto report = r.repo.CheckAll(r.ctx);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(EncodeCheckReport(*report), fmt::format(R"({{"records":[{{"digest":"{}","Missing":null,"Corrupt":null}}],)"
                                                    R"("references":{{"reg.example/acme/tool:1":"{}"}},"healthy":true}})",
                                                    tool.Digest, tool.Digest));
  EXPECT_TRUE(r.repo.Verify(r.ctx, tool).ok());
}

// Each damage to the layer, the one content file a full record load does
// not read: what Verify lists, what CheckAll reports, and that Repair
// restores the exact bytes.
TEST(RepositoryVerify, DamagedLayerIsReportedAndRepaired) {
  for (Damage d : {Damage::kFlip, Damage::kTruncate, Damage::kRemove}) {
    SCOPED_TRACE(static_cast<int>(d));
    Repo r;
    Record tool = r.Import(Tool(), "tool:1");
    Record other = r.Import(Other(), "other:2");
    const std::string layer = r.Path("blobs", tool.LayerDigest);
    DamageFile(layer, d);
    auto v = r.repo.Verify(r.ctx, tool);
    if (d == Damage::kRemove) {
      EXPECT_EQ(v.Missing, std::vector<std::string>{tool.LayerDigest});
      EXPECT_TRUE(v.Corrupt.empty());
    } else {
      EXPECT_TRUE(v.Missing.empty());
      EXPECT_EQ(v.Corrupt, std::vector<std::string>{tool.LayerDigest});
    }
    auto report = r.repo.CheckAll(r.ctx);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->Healthy);
    for (const auto& rc : report->Records) {
      if (rc.Digest == other.Digest) { EXPECT_TRUE(rc.Missing.empty() && rc.Corrupt.empty()); }
      if (rc.Digest == tool.Digest) { EXPECT_EQ(rc.Missing.size() + rc.Corrupt.size(), 1u); }
    }
    std::string json = EncodeCheckReport(*report);
    EXPECT_NE(json.find(std::string(d == Damage::kRemove ? "\"Missing\":[\"" : "\"Corrupt\":[\"") + tool.LayerDigest), std::string::npos) << json;

    // A source of the wrong size is refused and the damage stays as it was.
    std::string before = d == Damage::kRemove ? "" : velmor::testing::ReadFile(layer);
    RepairSources wrong = {{tool.LayerDigest, *blobsource::New(static_cast<int64_t>(Tool().layer.size()) + 1, tool.LayerDigest,
                                                              [] { return base::Result<blobsource::ReaderPtr>(base::Fail("unused")); })}};
    auto refused = r.repo.Repair(r.ctx, tool, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("repair source {} has invalid size {}", tool.LayerDigest, Tool().layer.size() + 1));
    EXPECT_EQ(fs::exists(layer), d != Damage::kRemove);
    if (d != Damage::kRemove) { EXPECT_EQ(velmor::testing::ReadFile(layer), before); }

    // No source at all: unresolved, and the pass goes on.
    auto [none, none_st] = r.repo.RepairAll(r.ctx, {});
    ASSERT_TRUE(none_st) << none_st.error().message();
    EXPECT_EQ(none.Unresolved, std::vector<std::string>{tool.Digest});
    EXPECT_TRUE(none.Repaired.empty());

    auto [rep, st] = r.repo.RepairAll(r.ctx, SourcesOf(Tool()));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rep.Repaired, std::vector<std::string>{tool.Digest});
    EXPECT_TRUE(rep.Unresolved.empty());
    EXPECT_EQ(velmor::testing::ReadFile(layer), Tool().layer);
    auto healthy = r.repo.CheckAll(r.ctx);
    ASSERT_TRUE(healthy) << healthy.error().message();
    EXPECT_TRUE(healthy->Healthy);
    // No repair leftovers.
    for (const auto& e : fs::directory_iterator(r.repo.Root + "/blobs")) EXPECT_FALSE(e.path().filename().string().starts_with(".repair-"));
  }
}

// Content a full record load reads (config, manifest): the check fails as
// a whole, Verify names the record, and Repair puts it right.
TEST(RepositoryVerify, DamagedMetadataFailsTheCheckAndIsRepaired) {
  Repo r;
  Record tool = r.Import(Tool(), "tool:1");
  DamageFile(r.Path("blobs", tool.ConfigDigest), Damage::kRemove);
  EXPECT_FALSE(r.repo.CheckAll(r.ctx));
  auto v = r.repo.Verify(r.ctx, tool);
  EXPECT_EQ(v.Corrupt, std::vector<std::string>{tool.Digest});
  DamageFile(r.Path("manifests", tool.ManifestDigest), Damage::kFlip);
  // A manifest source that does not hash to the record's digest is never
  // written.
  RepairSources bad = SourcesOf(Tool());
  bad[tool.ManifestDigest] = *blobsource::New(static_cast<int64_t>(Tool().manifest.Bytes.size()), tool.ManifestDigest,
                                             [] { return base::Result<blobsource::ReaderPtr>(blobsource::Bytes(std::string(Tool().manifest.Bytes.size(), 'x'))->Open()); });
  EXPECT_FALSE(r.repo.Repair(r.ctx, tool, bad));
  auto st = r.repo.Repair(r.ctx, tool, SourcesOf(Tool()));
  ASSERT_TRUE(st) << st.error().message();
  auto report = r.repo.CheckAll(r.ctx);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->Healthy);
  // Repair of an intact record writes nothing.
  auto mtime = fs::last_write_time(r.Path("blobs", tool.LayerDigest));
  ASSERT_TRUE(r.repo.Repair(r.ctx, tool, {}));
  EXPECT_EQ(fs::last_write_time(r.Path("blobs", tool.LayerDigest)), mtime);
  auto [rep, rst] = r.repo.RepairAll(r.ctx, {});
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rep.Repaired.empty() && rep.Unresolved.empty());
}

// A record file without its commit marker is listed under its own digest;
// a reference to a record that does not load fails the check; a pipe in
// place of content is corrupt, and reading it never hangs.
TEST(RepositoryVerify, UncommittedRecordDanglingReferenceAndPipe) {
  Repo r;
  Record tool = r.Import(Tool(), "tool:1");
  Record other = r.Import(Other(), "");
  fs::remove(r.repo.Root + "/commits/" + Key(other.Digest) + ".json");
  auto report = r.repo.CheckAll(r.ctx);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->Healthy);
  for (const auto& rc : report->Records) {
    if (rc.Digest == other.Digest) { EXPECT_EQ(rc.Corrupt, std::vector<std::string>{other.Digest}); }
  }
  auto [rep, st] = r.repo.RepairAll(r.ctx, SourcesOf(Other()));
  EXPECT_EQ(rep.Unresolved, std::vector<std::string>{other.Digest});

  const std::string layer = r.Path("blobs", tool.LayerDigest);
  fs::remove(layer);
  ASSERT_EQ(std::system(("mkfifo '" + layer + "'").c_str()), 0);
  auto v = r.repo.Verify(r.ctx, tool);
  EXPECT_EQ(v.Corrupt, std::vector<std::string>{tool.LayerDigest});
  fs::remove(layer);

  fs::remove(r.repo.Root + "/commits/" + Key(tool.Digest) + ".json");
  auto failed = r.repo.CheckAll(r.ctx);
  ASSERT_FALSE(failed);
  // The reference snapshot itself refuses a target that does not load.
  EXPECT_NE(failed.error().message().find("reference target"), std::string::npos) << failed.error().message();
}

}  // namespace verify_test
}  // namespace velmor::repository
