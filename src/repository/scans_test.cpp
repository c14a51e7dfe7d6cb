/*
 * Runs the record scan and the reference snapshot against a real repository in a temporary
 * directory. Each test commits packages through the fixture, then puts journals, damaged entries
 * or leftovers beside them and compares what the scans return. The journals are saved by hand
 * after the files they speak of, which reproduces an operation stopped half way. The raw flag
 * separates the two views under test: the files as they lie on disk, and the committed state with
 * unfinished operations taken back.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "repository/fixture_test.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace scans_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

struct ScanRepo {
  TempDir tmp;
  // Members are initialised in declaration order, and this initialiser reads tmp, so tmp has to
  // stay declared first.
  Repository repo{.Root = tmp / "repository-v1"};
  ScanRepo() {
    fs::create_directory(repo.Root);
    EXPECT_TRUE(repo.init());
  }
  // Name and version go into the layer text, so "tool" 1.0.0 and 2.0.0 carry the layers "layer
  // tool1.0.0" and "layer tool2.0.0" and get different digests.
  testpkg::Package Commit(const std::string& name, const std::string& version) {
    auto p = testpkg::MakePackage(name, version, "layer " + name + version);
    EXPECT_TRUE(testpkg::CommitDirectly(repo, p));
    return p;
  }
  // Dereferences the result unchecked, so pass only references that parse.
  std::string Canonical(const std::string& ref) { return *repo.canonicalRef(ref); }
  // A failed scan is recorded as a test failure and yields an empty list, so a test expecting
  // emptiness still fails on an error. Scan order is kept, which lets callers compare it.
  std::vector<std::string> Digests(bool full, bool raw) {
    auto recs = repo.scanRecordsMode(full, raw);
    EXPECT_TRUE(recs) << recs.error().message();
    std::vector<std::string> out;
    if (recs) {
      for (const auto& r : *recs) out.push_back(r.Digest);
    }
    return out;
  }
  std::map<std::string, std::string> Refs(bool raw) {
    auto m = repo.referenceSnapshotMode(raw);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::map<std::string, std::string>{};
  }
};

TEST(Scans, EmptyAndSortedAndPendingImportsHiddenFromTheCommittedView) {
  ScanRepo r;
  EXPECT_TRUE(r.Digests(true, false).empty());
  EXPECT_TRUE(r.Refs(false).empty());
  auto a = r.Commit("tool", "1.0.0"), b = r.Commit("tool", "2.0.0");
  // Digest order has nothing to do with version order, so the expected list is built with min and
  // max.
  auto sorted = std::vector<std::string>{std::min(a.manifest_digest, b.manifest_digest), std::max(a.manifest_digest, b.manifest_digest)};
  EXPECT_EQ(r.Digests(true, false), sorted);
  // The journal marks the record and commit of a as made by an import that has not finished, so
  // the committed view drops a and keeps b although both are on disk.
  ASSERT_TRUE(r.repo.saveImportJournal({.Version = 1, .Digest = a.manifest_digest, .CreatedRecord = true, .CreatedCommit = true}));
  EXPECT_EQ(r.Digests(true, false), std::vector<std::string>{b.manifest_digest});
  EXPECT_EQ(r.Digests(false, true), sorted);
}

TEST(Scans, ReferenceJournalsShowThePreviousState) {
  ScanRepo r;
  auto a = r.Commit("tool", "1.0.0"), b = r.Commit("tool", "2.0.0");
  const std::string created = r.Canonical("tool:new"), moved = r.Canonical("tool:moved"), deleted = r.Canonical("tool:gone");
  ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, created, a.manifest_digest));
  // No Previous means the reference did not exist before, so the committed view must leave it out.
  ASSERT_TRUE(r.repo.saveRefMutationJournal({.Version = 1, .Reference = created, .Next = a.manifest_digest}));
  ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, moved, b.manifest_digest));
  ASSERT_TRUE(r.repo.saveRefMutationJournal({.Version = 1, .Reference = moved, .Previous = a.manifest_digest, .Next = b.manifest_digest}));
  // No file is written for this reference: the deletion has already reached the disk, and only the
  // journal still knows that it pointed at b.
  ASSERT_TRUE(r.repo.saveRefMutationJournal({.Version = 1, .Reference = deleted, .Previous = b.manifest_digest, .Delete = true}));
  // moved goes back from b to a, deleted reappears at b, and created vanishes.
  EXPECT_EQ(r.Refs(false), (std::map<std::string, std::string>{{moved, a.manifest_digest}, {deleted, b.manifest_digest}}));
  EXPECT_EQ(r.Refs(true), (std::map<std::string, std::string>{{created, a.manifest_digest}, {moved, b.manifest_digest}}));
  // The file still at the previous state reads the same.
  ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, moved, a.manifest_digest));
  // Refs returns a fresh map, and operator[] on a missing key gives an empty string, so a dropped
  // reference fails here as well.
  EXPECT_EQ(r.Refs(false)[moved], a.manifest_digest);
  // A third digest is neither state of its journal.
  auto c = r.Commit("tool", "3.0.0");
  // The journal knows only a and b. With c on disk neither state can be chosen, and the snapshot
  // fails as a whole instead of leaving the reference out.
  ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, moved, c.manifest_digest));
  auto st = r.repo.referenceSnapshotMode(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrReferenceChanged()));
}

TEST(Scans, AnythingOutsideTheLayoutFailsTheWholeScan) {
  struct Case {
    std::string name;
    std::function<void(ScanRepo&, const testpkg::Package&)> spoil;
    bool records;  // the record scan, else the reference snapshot
    std::string want;
  };
  // The misnamed record has valid bytes under a wrong file name, while the forged one has the
  // right file name and a changed field, so each case breaks one rule alone.
  const std::vector<Case> cases = {
      {"subdirectory", [](ScanRepo& r, const auto&) { fs::create_directory(r.repo.Root + "/records/sub"); }, true,
       "invalid reference index entry \"sub\""},
      {"misnamed record", [](ScanRepo& r, const auto& p) { WriteFile(r.repo.Root + "/records/x.json", EncodeRecord(testpkg::RecordOf(p))); },
       true, "malformed repository record"},
      {"record no content proves",
       [](ScanRepo& r, const auto& p) {
         auto rec = testpkg::RecordOf(p);
         rec.Name = "forged";
         WriteFile(r.repo.Root + "/records/" + Key(p.manifest_digest) + ".json", EncodeRecord(rec));
       },
       true, "corrupt repository record "},
      {"corrupt reference", [](ScanRepo& r, const auto&) { WriteFile(r.repo.Root + "/refs/" + Key(r.Canonical("x")) + ".json", "{}"); },
       false, "corrupt reference index"},
      {"reference to nothing",
       [](ScanRepo& r, const auto&) { ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, r.Canonical("x"), "sha256:" + std::string(64, '0'))); }, false,
       "corrupt reference target: "},
      {"reference directory", [](ScanRepo& r, const auto&) { fs::create_directory(r.repo.Root + "/refs/d"); }, false,
       "invalid reference index entry \"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case keeps one case's damage from causing the next one's error.
    ScanRepo r;
    auto p = r.Commit("tool", "1.0.0");
    c.spoil(r, p);
    std::string got;
    if (c.records) {
      auto recs = r.repo.scanRecordsMode(true, false);
      ASSERT_FALSE(recs);
      got = recs.error().message();
    } else {
      auto refs = r.repo.referenceSnapshotMode(false);
      ASSERT_FALSE(refs);
      got = refs.error().message();
    }
    // Only the start is compared, because some messages go on with details of the entry.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST(Scans, StrayTemporaryReferenceFilesAreRemoved) {
  ScanRepo r;
  // Unlike the stray entries above, a leftover with this prefix does not fail the snapshot. The
  // Refs call does the removal, so it has to run before the file is looked for.
  WriteFile(r.repo.Root + "/refs/.tmp-left", "x");
  EXPECT_TRUE(r.Refs(false).empty());
  EXPECT_FALSE(fs::exists(r.repo.Root + "/refs/.tmp-left"));
}

}  // namespace scans_test
}  // namespace velmor::repository
