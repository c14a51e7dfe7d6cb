/*
 * Exercises compare-and-swap updates and deletes of references, and the recovery of changes that
 * stopped halfway. Each test builds its own repository with two imported records in a temporary
 * directory, so no state passes between tests. The first two tests go through UpdateRef and
 * DeleteRef and then look at the files on disk. The last one plants a reference file and a journal
 * by hand, reads through referenceDigest, runs Recover and compares what is left.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace refs_test {

namespace fs = std::filesystem;
using fixture::MakePackage;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// A repository holding two committed versions of one package, A and B, and
// no reference.
struct TwoRecords {
  TempDir tmp;
  // Uses tmp, so tmp has to stay declared above it: members are initialised in declaration order.
  // The two defaults are what let the tests write "tool:stable" for kRef.
  Repository repo{.Root = tmp / "repository-v1", .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
  base::Context ctx = base::Context::Background();
  std::string a, b;
  TwoRecords() {
    // The root has to exist before the first write, because OpenCheckedRoot refuses a missing one
    // instead of creating it.
    fs::create_directory(repo.Root);
    auto ra = repo.ImportSources(ctx, MakePackage("team/tool", "1.0.0").Import(""));
    auto rb = repo.ImportSources(ctx, MakePackage("team/tool", "2.0.0").Import(""));
    EXPECT_TRUE(ra && rb);
    a = ra->Digest;
    b = rb->Digest;
  }
  // The file name is a hash of the whole canonical reference, so passing the short form
  // "tool:stable" would point at a different file.
  std::string RefFile(const std::string& canonical) const { return repo.Root + "/refs/" + Key(canonical) + ".json"; }
  bool TransactionsEmpty() const { return fs::is_empty(repo.Root + "/transactions"); }
  std::string Raw(const std::string& canonical) const {
    auto d = repo.referenceDigestRaw(canonical);
    return d ? *d : (base::IsNotExist(d.error()) ? "<none>" : d.error().message());
  }
};

const std::string kRef = "reg.example/acme/tool:stable";

// The third argument of UpdateRef is the digest the caller expects to find, empty for a reference
// that must not exist yet, and the fourth is the new one.
TEST(UpdateRef, CompareAndSwap) {
  TwoRecords t;
  EXPECT_EQ(t.repo.UpdateRef(t.ctx, "  ", "", t.a).error().message(), "canonical reference required");
  ASSERT_TRUE(t.repo.UpdateRef(t.ctx, "tool:stable", "", t.a));
  // Compares the exact bytes, so a change of key case, key order or spacing, or an added final
  // newline, fails here.
  EXPECT_EQ(ReadFile(t.RefFile(kRef)), R"({"Reference":")" + kRef + R"(","Digest":")" + t.a + "\"}");
  EXPECT_TRUE(t.TransactionsEmpty());
  // An empty expectation on an existing reference changes nothing.
  auto st = t.repo.UpdateRef(t.ctx, "tool:stable", "", t.b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrReferenceChanged()));
  EXPECT_EQ(t.Raw(kRef), t.a);
  ASSERT_TRUE(t.repo.UpdateRef(t.ctx, "tool:stable", t.a, t.b));
  EXPECT_EQ(t.Raw(kRef), t.b);
  ASSERT_TRUE(t.repo.UpdateRef(t.ctx, "tool:stable", t.b, t.b));

  // A target without its commit marker: the journal written first is
  // rolled back and the reference keeps its value.
  fs::rename(t.repo.Root + "/commits/" + Key(t.a) + ".json", t.tmp / "marker");
  auto gone = t.repo.UpdateRef(t.ctx, "tool:stable", t.b, t.a);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("reference target does not exist: ")) << gone.error().message();
  EXPECT_EQ(t.Raw(kRef), t.b);
  EXPECT_TRUE(t.TransactionsEmpty());
  // Also when the digest is unchanged, the target must still be intact.
  fs::rename(t.repo.Root + "/commits/" + Key(t.b) + ".json", t.tmp / "marker-b");
  EXPECT_FALSE(t.repo.UpdateRef(t.ctx, "tool:stable", t.b, t.b));
  fs::rename(t.tmp / "marker-b", t.repo.Root + "/commits/" + Key(t.b) + ".json");
  fs::rename(t.tmp / "marker", t.repo.Root + "/commits/" + Key(t.a) + ".json");

  // A file with lower-case keys reads the same.
  WriteFile(t.RefFile(kRef), R"({"reference":")" + kRef + R"(","digest":")" + t.a + "\"}");
  EXPECT_EQ(t.Raw(kRef), t.a);
  // The file sits under the hash of kRef but names another reference inside. The stored name must
  // match the one asked for, otherwise the read fails.
  WriteFile(t.RefFile(kRef), R"({"Reference":"reg.example/acme/other:1","Digest":")" + t.a + "\"}");
  EXPECT_EQ(t.Raw(kRef), "corrupt reference index");
}

TEST(DeleteRef, RemovesOnlyAtTheExpectedDigest) {
  TwoRecords t;
  ASSERT_TRUE(t.repo.UpdateRef(t.ctx, "tool:stable", "", t.a));
  auto wrong = t.repo.DeleteRef(t.ctx, "tool:stable", t.b);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrReferenceChanged()));
  ASSERT_TRUE(t.repo.DeleteRef(t.ctx, "tool:stable", t.a));
  EXPECT_FALSE(fs::exists(t.RefFile(kRef)));
  EXPECT_TRUE(t.TransactionsEmpty());
  // With nothing left to compare, the expected error is "not exist" and not ErrReferenceChanged.
  auto missing = t.repo.DeleteRef(t.ctx, "tool:stable", t.a);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
}

// Each row imitates a change interrupted at one point. While the journal exists, readers should
// see the previous value: moving a to b with the file already at b still gives a, and recovery
// puts a back.
TEST(ReferenceJournals, CommittedViewAndRollBackTable) {
  struct Case {
    std::string label;
    std::string previous, next;  // "a", "b" or ""
    bool del = false;
    std::string file;      // where the file stands: "a", "b", "c" (a third value) or ""
    std::string view;      // referenceDigest before recovery
    std::string after;     // file after recovery
    std::string recover;   // "" or the error's start
  };
  const std::vector<Case> cases = {
      {"create, file not yet written", "", "a", false, "", "<none>", "<none>", ""},
      {"create, file written", "", "a", false, "a", "<none>", "<none>", ""},
      {"move, file at target", "a", "b", false, "b", "a", "a", ""},
      {"move, file still at previous", "a", "b", false, "a", "a", "a", ""},
      {"move, file elsewhere", "a", "b", false, "c", "reference changed\nreference transaction ownership changed",
       "c", "reference changed\nreference transaction ownership changed"},
      {"delete, file removed", "a", "", true, "", "a", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoRecords t;
    auto third = t.repo.ImportSources(t.ctx, MakePackage("team/tool", "3.0.0").Import(""));
    ASSERT_TRUE(third);
    auto digest = [&](const std::string& x) { return x == "a" ? t.a : x == "b" ? t.b : x == "c" ? third->Digest : ""; };
    auto name = [&](const std::string& d) {
      return d == t.a ? "a" : d == t.b ? "b" : d == third->Digest ? "c" : d;
    };
    // An empty entry leaves the reference file absent, which stands for both "not yet created" and
    // "already deleted".
    if (!c.file.empty()) {
      WriteFile(t.RefFile(kRef), R"({"Reference":")" + kRef + R"(","Digest":")" + digest(c.file) + "\"}");
    }
    RefMutationJournal j{.Version = 1, .Reference = kRef, .Previous = digest(c.previous), .Next = digest(c.next), .Delete = c.del};
    WriteFile(t.repo.Root + "/" + RefMutationJournalPath(kRef), EncodeRefMutationJournal(j));
    auto view = t.repo.referenceDigest(kRef);
    EXPECT_EQ(view ? name(*view) : base::IsNotExist(view.error()) ? "<none>" : view.error().message(), c.view);
    auto st = t.repo.Recover(t.ctx);
    if (c.recover.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(t.TransactionsEmpty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.recover);
      EXPECT_TRUE(st.error().Is(ErrReferenceChanged()));
      EXPECT_FALSE(t.TransactionsEmpty());
      // Nothing removes such a journal: every change keeps failing.
      EXPECT_FALSE(t.repo.UpdateRef(t.ctx, "tool:other", "", t.a));
    }
    // For the row with the third value this checks that the failed recovery left the foreign
    // digest in place.
    EXPECT_EQ(name(t.Raw(kRef)), c.after);
  }
}

}  // namespace refs_test
}  // namespace velmor::repository
