/*
 * Tests the repository against real temporary directories: paging, sorted listings, reference and
 * alias lookup, checkpoints, path cleaning and content verification. Most tests commit small
 * packages through a shared fixture, query the repository, then edit or remove files below its
 * root and query again. Digests depend on content, so tests that need digest order sort what they
 * committed before comparing. The steps inside a test build on each other, since later
 * expectations rely on damage, references or checkpoints left by earlier ones.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "repository/committed_repo_test.h"
#include "repository/fixture_test.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace listing_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

// Page reduces an enumeration to its digests so that a whole page can be compared at once. A
// failed call is recorded as a test failure and yields an empty list, so the test runs on instead
// of reading a missing value.
struct Repo : testpkg::CommittedRepo {
  std::vector<std::string> Page(const std::string& cursor, int limit) {
    auto recs = repo.Enumerate(cursor, limit);
    EXPECT_TRUE(recs) << recs.error().message();
    std::vector<std::string> out;
    for (const auto& r : recs.value_or(std::vector<Record>{})) out.push_back(r.Digest);
    return out;
  }
};

// Flattens success and failure into one string, so a single comparison checks both that a call
// failed and with which message. An unexpected success shows up as "ok".
std::string ErrText(const base::Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Enumerate, PagesInDigestOrderOverCommittedRecordsOnly) {
  Repo r;
  std::vector<std::string> all;
  for (const char* v : {"1", "2", "3"}) all.push_back(r.Commit("tool", v).manifest_digest);
  // Commit order says nothing about digest order, and pages follow the digests.
  std::sort(all.begin(), all.end());
  // A record file without its marker, and a directory, are passed over.
  auto hidden = testpkg::MakePackage("hidden", "1", "hidden");
  // The hidden package gets its content and a correctly named record, so the missing marker is the
  // one thing that can keep it out of the pages.
  ASSERT_TRUE(testpkg::PlaceContent(r.repo, hidden));
  ASSERT_TRUE(r.repo.atomicImmutable("records/" + Key(hidden.manifest_digest) + ".json",
                                     EncodeRecord(testpkg::RecordOf(hidden))));
  fs::create_directory(r.repo.Root + "/records/sub");
  // The cursor is exclusive: after all[1] a page of two holds just all[2], and after all[2] it is
  // empty.
  EXPECT_EQ(r.Page("", 2), (std::vector<std::string>{all[0], all[1]}));
  EXPECT_EQ(r.Page(all[1], 2), (std::vector<std::string>{all[2]}));
  EXPECT_TRUE(r.Page(all[2], 2).empty());
  auto every = r.repo.enumerateAll();
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 3u);
  // Zero is refused here, unlike List(0) and Entries(0), where the tests below expect it to return
  // everything.
  EXPECT_EQ(ErrText(r.repo.Enumerate("", 0)), "positive enumeration limit required");
  // Records of a pending import count as absent.
  ASSERT_TRUE(r.repo.saveImportJournal({.Version = 1, .Digest = all[0], .CreatedRecord = true, .CreatedCommit = true}));
  // The limit of 5 exceeds what is stored, so all[0] is absent because of its journal and not
  // because the page was full.
  EXPECT_EQ(r.Page("", 5), (std::vector<std::string>{all[1], all[2]}));
}

TEST(Enumerate, DamagedRecordFilesFailTheCall) {
  // Each case damages a fresh repository holding one good commit. The expected text is a prefix
  // because messages may go on with a digest or an underlying error.
  struct Case {
    const char* what;
    std::function<void(Repo&, const testpkg::Package&)> damage;
    std::string want_prefix;
  } cases[] = {
      {"undecodable", [](Repo& r, const testpkg::Package&) { velmor::testing::WriteFile(r.repo.Root + "/records/x.json", "{"); },
       "malformed repository record \"x.json\""},
      {"misnamed",
       [](Repo& r, const testpkg::Package& p) {
         // The content is a valid record, so decoding succeeds and only the comparison of file
         // name and digest can fail.
         velmor::testing::WriteFile(r.repo.Root + "/records/other.json", EncodeRecord(testpkg::RecordOf(p)));
       },
       "record filename identity mismatch \"other.json\""},
      {"marker of another digest",
       [](Repo& r, const testpkg::Package& p) {
         velmor::testing::WriteFile(r.repo.Root + "/commits/" + Key(p.manifest_digest) + ".json", "sha256:00");
       },
       "corrupt committed record sha256:"},
  };
  for (const auto& c : cases) {
    Repo r;
    auto p = r.Commit("tool", "1");
    c.damage(r, p);
    auto got = r.repo.Enumerate("", 10);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << c.what << ": " << got.error().message();
    // The full enumeration must fail as well, rather than return the records that are still good.
    EXPECT_FALSE(r.repo.enumerateAll()) << c.what;
  }
}

TEST(Listing, ListsSortByNameThenVersionText) {
  Repo r;
  // Versions compare as text, not as numbers: "10.0.0" comes before "2.0.0" because '1' sorts
  // before '2'.
  auto b = r.Commit("b", "1.0.0"), a2 = r.Commit("a", "2.0.0"), a10 = r.Commit("a", "10.0.0");
  auto list = r.repo.List(0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Digest, a10.manifest_digest);
  EXPECT_EQ((*list)[1].Digest, a2.manifest_digest);
  EXPECT_EQ((*list)[2].Digest, b.manifest_digest);
  // Entries: records without a reference are left out; each row carries
  // the smallest reference of its record.
  const std::string ra = r.Ref("registry.example/z/a:2", a2), rb = r.Ref("registry.example/a/a:2", a2);
  auto entries = r.repo.Entries(0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // Two references point at a2, yet it fills one row. That row carries rb, which was made later
  // but sorts first, since "a/" precedes "z/".
  EXPECT_EQ((*entries)[0], (Entry{.record = testpkg::RecordOf(a2), .canonicalReference = rb, .digest = a2.manifest_digest}));
  EXPECT_EQ(*r.repo.CanonicalReference(a2.manifest_digest), rb);
  // Package b is committed but has no reference, which is reported as not existing and not as an
  // empty string.
  EXPECT_TRUE(base::IsNotExist(r.repo.CanonicalReference(b.manifest_digest).error()));
  // ReferenceEntries: one row per reference, sorted.
  auto refs = r.repo.ReferenceEntries();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].canonicalReference, rb);
  EXPECT_EQ((*refs)[1].canonicalReference, ra);
  // CanonicalReferenceFor.
  EXPECT_EQ(*r.repo.CanonicalReferenceFor(a2.manifest_digest, "registry.example/z/a:2"), ra);
  // This reference exists but belongs to a2, so the answer is a mismatch. The unknown reference
  // below gives a not-exist error instead.
  EXPECT_EQ(ErrText(r.repo.CanonicalReferenceFor(b.manifest_digest, "registry.example/z/a:2")),
            "committed reference identity mismatch");
  EXPECT_TRUE(base::IsNotExist(r.repo.CanonicalReferenceFor(b.manifest_digest, "registry.example/q/b:1").error()));
  // A reference whose target no longer loads names itself.
  ASSERT_TRUE(fs::remove(r.repo.Root + "/blobs/" + Key(a2.config_digest)));
  auto broken = r.repo.ReferenceEntries();
  ASSERT_FALSE(broken);
  // Both references share the broken target, and the message names rb, the first in sorted order.
  // Either wording is accepted.
  EXPECT_TRUE(broken.error().message().starts_with("read record for reference \"" + rb + "\": ") ||
              broken.error().message().starts_with("corrupt reference target"))
      << broken.error().message();
}

TEST(Listing, MissingDirectoriesListNothing) {
  TempDir tmp;
  // The root exists but holds no subdirectories. Listings treat that as empty, while Enumerate
  // passes the not-exist error on.
  Repository repo{.Root = tmp / "none"};
  fs::create_directory(repo.Root);
  EXPECT_TRUE(repo.List(0)->empty());
  EXPECT_TRUE(repo.ReferenceEntries()->empty());
  EXPECT_TRUE(repo.Entries(0)->empty());
  EXPECT_TRUE(base::IsNotExist(repo.Enumerate("", 1).error()));
}

TEST(HasExact, DigestsReferencesAliasesAndShortNames) {
  Repo r;
  auto a = r.Commit("tool", "1.0.0"), b = r.Commit("tool", "2.0.0");
  r.Ref("registry.example/acme/tool:1", a);
  // The lookups by short name below need the alias indexes. Two versions of "tool" make the bare
  // name ambiguous, while "tool:2.0.0" picks one.
  ASSERT_TRUE(r.repo.rebuildAliases());
  struct Case {
    std::string text;
    std::string want;  // "true", "false", "ambiguous"
  } cases[] = {
      {a.manifest_digest, "true"},
      {"sha256:" + std::string(64, 'a'), "false"},
      {"registry.example/acme/tool:1", "true"},
      {"registry.example/acme/tool:9", "false"},
      {"registry.example/Bad Name:1", "false"},
      {"tool", "ambiguous"},
      {"tool:2.0.0", "true"},
      {"nothing", "false"},
  };
  for (const auto& c : cases) {
    auto got = r.repo.HasExact(c.text);
    // Folds the outcomes into one word. An error other than ambiguity keeps its message, so a
    // failing comparison shows what went wrong.
    std::string s = got ? (*got ? "true" : "false") : got.error().Is(ErrAmbiguousArtifactAlias()) ? "ambiguous" : got.error().message();
    EXPECT_EQ(s, c.want) << c.text;
    if (!got && c.want == "ambiguous") {
      EXPECT_EQ(got.error().message(), "ambiguous artifact alias");
    }
  }
  // Without alias indexes the stored references answer for short names.
  fs::remove_all(r.repo.Root + "/aliases");
  fs::create_directory(r.repo.Root + "/aliases");
  EXPECT_TRUE(*r.repo.HasExact("acme/tool:1"));
  // Version 2.0.0 was never given a reference, so once the alias indexes are empty nothing can
  // answer for it.
  EXPECT_FALSE(*r.repo.HasExact("tool:2.0.0"));
}

TEST(Checkpoints, MoveOnlyForwardUnderTheirLock) {
  Repo r;
  auto ctx = base::Context::Background();
  // The digests are chosen for their order: d1 sorts before d2, so going from d2 to d1 is a step
  // back.
  const std::string d1 = "sha256:" + std::string(64, '1'), d2 = "sha256:" + std::string(64, '2');
  EXPECT_TRUE(base::IsNotExist(r.repo.LoadCheckpoint("pass").error()));
  // An update needs a stored checkpoint to compare with. Even an empty expected value does not
  // stand for a missing one.
  EXPECT_TRUE(base::IsNotExist(r.repo.UpdateCheckpoint(ctx, "pass", {}, {.LastDigest = d1, .Imported = 1}).error()));
  ASSERT_TRUE(r.repo.SaveCheckpoint(ctx, "pass", {.LastDigest = d1, .Imported = 1}));
  EXPECT_EQ(velmor::testing::ReadFile(r.repo.Root + "/checkpoints/" + Key("pass") + ".json"),
            "{\"lastDigest\":\"" + d1 + "\",\"imported\":1}");
  // Saving an equal checkpoint again is allowed; only a step back is refused.
  EXPECT_TRUE(r.repo.SaveCheckpoint(ctx, "pass", {.LastDigest = d1, .Imported = 1}));
  auto back = r.repo.SaveCheckpoint(ctx, "pass", {.LastDigest = d1, .Imported = 0});
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is(ErrReferenceChanged()));
  EXPECT_EQ(back.error().message(), "checkpoint regression: reference changed");
  // The count rises from 1 to 2, but the digest falls back to empty, which is enough to refuse the
  // save.
  EXPECT_FALSE(r.repo.SaveCheckpoint(ctx, "pass", {.LastDigest = "", .Imported = 2}));
  // The expected digest is d2 while d1 is stored, so the comparison fails first and the message
  // lacks the regression prefix.
  auto stale = r.repo.UpdateCheckpoint(ctx, "pass", {.LastDigest = d2, .Imported = 1}, {.LastDigest = d2, .Imported = 2});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "reference changed");
  EXPECT_TRUE(r.repo.UpdateCheckpoint(ctx, "pass", {.LastDigest = d1, .Imported = 1}, {.LastDigest = d2, .Imported = 2}));
  EXPECT_EQ(*r.repo.LoadCheckpoint("pass"), (Checkpoint{.LastDigest = d2, .Imported = 2}));
  // Here the expected value matches and the count grows from 2 to 3, yet the digest moves back
  // from d2 to d1. Neither field may regress.
  EXPECT_EQ(ErrText(r.repo.UpdateCheckpoint(ctx, "pass", {.LastDigest = d2, .Imported = 2}, {.LastDigest = d1, .Imported = 3})),
            "checkpoint regression: reference changed");
  // Validation.
  EXPECT_EQ(ErrText(r.repo.SaveCheckpoint(ctx, "  ", {})), "checkpoint name required");
  EXPECT_EQ(ErrText(r.repo.SaveCheckpoint(ctx, std::string(257, 'n'), {})), "checkpoint name required");
  // 256 characters is the longest name accepted, and a zero checkpoint may be saved.
  EXPECT_TRUE(r.repo.SaveCheckpoint(ctx, std::string(256, 'n'), {}));
  EXPECT_EQ(ErrText(r.repo.SaveCheckpoint(ctx, "x", {.Imported = -1})), "checkpoint imported count cannot be negative");
  EXPECT_TRUE(ErrText(r.repo.SaveCheckpoint(ctx, "x", {.LastDigest = "sha256:zz"})).starts_with("invalid checkpoint digest: "));
  // Unknown members are ignored, the zero checkpoint has no lastDigest.
  velmor::testing::WriteFile(r.repo.Root + "/checkpoints/" + Key("y") + ".json", "{\"Imported\":4,\"other\":true}");
  // The file spells the member "Imported" while the encoder writes "imported", so this also pins
  // that reading accepts the other case.
  EXPECT_EQ(*r.repo.LoadCheckpoint("y"), (Checkpoint{.Imported = 4}));
  EXPECT_EQ(EncodeCheckpoint({}), "{\"imported\":0}");
}

TEST(Checkpoints, MigrationStatusCountsRecordsBeyondTheCheckpoint) {
  Repo r;
  auto ctx = base::Context::Background();
  auto empty = r.repo.MigrationStatus("m");
  ASSERT_TRUE(empty);
  // With no records and no checkpoint there is nothing left to do, which counts as complete and
  // not as an error.
  EXPECT_TRUE(empty->Complete);
  std::vector<std::string> all;
  for (const char* v : {"1", "2", "3"}) all.push_back(r.Commit("tool", v).manifest_digest);
  std::sort(all.begin(), all.end());
  auto none = r.repo.MigrationStatus("m");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Remaining, 3);
  EXPECT_FALSE(none->Complete);
  EXPECT_EQ(none->Name, "m");
  // all[1] is the second of three digests in order, so one record lies beyond the checkpoint.
  ASSERT_TRUE(r.repo.SaveCheckpoint(ctx, "m", {.LastDigest = all[1], .Imported = 2}));
  auto half = r.repo.MigrationStatus("m");
  EXPECT_EQ(half->Remaining, 1);
  EXPECT_EQ(half->Checkpoint, (Checkpoint{.LastDigest = all[1], .Imported = 2}));
  ASSERT_TRUE(r.repo.SaveCheckpoint(ctx, "m", {.LastDigest = all[2], .Imported = 3}));
  EXPECT_TRUE(r.repo.MigrationStatus("m")->Complete);
}

TEST(Listing, RootPathIsCleaned) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays. At the top of an absolute path ".." is dropped.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"a/../../b", "../b"}, {"/..", "/"}, {"./", "."}}) {
    EXPECT_EQ((Repository{.Root = in}).RootPath(), want) << in;
  }
}

TEST(Reconcile, VerifiesOnePageOfRealPackages) {
  Repo r;
  auto ctx = base::Context::Background();
  std::vector<Record> recs;
  for (const char* v : {"1.0.0", "2.0.0", "3.0.0"}) {
    // The version is written into the file, so each layer has its own digest and damaging one blob
    // leaves the other packages intact.
    auto p = fixture::MakePackage("acme/tool", v, {.files = {{"dist/index.js", {std::string("// ") + v + "\n", true}}}});
    auto rec = r.repo.ImportSources(ctx, p.Import(""));
    ASSERT_TRUE(rec) << rec.error().message();
    recs.push_back(*rec);
  }
  // Puts the records in the order that pages use, so the indexes below also describe positions
  // relative to a cursor.
  std::sort(recs.begin(), recs.end(), [](const Record& a, const Record& b) { return a.Digest < b.Digest; });
  // One layer flipped in place, one removed.
  const std::string flipped = r.repo.Root + "/blobs/" + Key(recs[0].LayerDigest);
  // Overwrites the single byte at offset 20 and keeps the length, so the blob still exists at full
  // size and only its content is wrong.
  ASSERT_EQ(std::system(("chmod u+w " + flipped + " && printf '\\x01' | dd of=" + flipped +
                         " bs=1 seek=20 conv=notrunc status=none")
                            .c_str()),
            0);
  fs::remove(r.repo.Root + "/blobs/" + Key(recs[1].LayerDigest));
  auto got = r.repo.Reconcile(ctx, "", 3);
  ASSERT_TRUE(got) << got.error().message();
  // Damaged content is reported per record in the result, and the call itself succeeds.
  EXPECT_EQ((*got)[recs[0].Digest], (VerifyResult{.Missing = {}, .Corrupt = {recs[0].LayerDigest}}));
  EXPECT_EQ((*got)[recs[1].Digest], (VerifyResult{.Missing = {recs[1].LayerDigest}, .Corrupt = {}}));
  EXPECT_TRUE((*got)[recs[2].Digest].ok());
  // Truncated config: the record itself no longer loads.
  const std::string config = r.repo.Root + "/blobs/" + Key(recs[2].ConfigDigest);
  // With its config cut to 10 bytes the record cannot be loaded, so Verify names the record's own
  // digest as corrupt, not the config's. The last check starts after recs[1] so that its page of
  // one lands on this record.
  ASSERT_EQ(std::system(("chmod u+w " + config + " && truncate -s 10 " + config).c_str()), 0);
  EXPECT_EQ(r.repo.Verify(ctx, recs[2]), (VerifyResult{.Missing = {}, .Corrupt = {recs[2].Digest}}));
  // A page cannot pass over a record that no longer loads.
  EXPECT_FALSE(r.repo.Reconcile(ctx, recs[1].Digest, 1));
}

}  // namespace listing_test
}  // namespace velmor::repository
