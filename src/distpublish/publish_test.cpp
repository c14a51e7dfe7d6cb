// The publication and its recovery in this process: the journal's exact
// form, what a publication leaves, and the journals recovery refuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "buildstate/state_dir.h"
#include "distpublish/durability.h"
#include "distpublish/fixture_test.h"
#include "distpublish/journal.h"
#include "distpublish/publish.h"
#include "distpublish/tree.h"
#include "rootreplace/failpoint.h"
#include "support/tempdir.h"

namespace velmor::distpublish {
namespace publish_test {

using fixture_test::Layout;
using fixture_test::OldDist;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// Fixed names in the form validBuildTemp accepts, prefix plus 32 hexadecimal digits, so recovery
// gets past the name check unless a case spoils it on purpose.
const std::string kStage = ".dist-ziruvovod-stage-0123456789abcdef0123456789abcdef";
const std::string kBackup = ".dist-ziruvovod-backup-fedcba9876543210fedcba9876543210";

// Writes, reads back, overwrites and removes one journal. The literal text pins key order and
// spacing, which a round trip alone would not notice changing.
TEST(DistJournal, ExactBytesPrivateFileAndRoundTrip) {
  TempDir tmp;
  auto state = Layout::Open(tmp.path());
  BuildJournal j{.Project = std::string(64, 'a'), .State = "prepared", .Stage = kStage, .Backup = kBackup, .HadDist = true};
  ASSERT_TRUE(writeBuildJournal(state, j));
  const std::string want = R"({"Project":")" + std::string(64, 'a') + R"(","State":"prepared","Stage":")" + kStage +
                           R"(","Backup":")" + kBackup + R"(","HadDist":true})";
  EXPECT_EQ(ReadFile(tmp / "publication.json"), want);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "publication.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly what
  // writeBuildJournal asks for when it creates the temporary file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file went with the rename.
  EXPECT_EQ(fixture_test::TreeOf(tmp.path()).size(), 1u);

  // Two checks: the read succeeded, and the optional inside the result holds a journal.
  auto back = readBuildJournal(state);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(encodeBuildJournal(**back), want);

  // The second write meets an existing journal, so this covers the rename replacing a file and not
  // only creating one.
  j.State = "published";
  j.HadDist = false;
  ASSERT_TRUE(writeBuildJournal(state, j));
  EXPECT_NE(ReadFile(tmp / "publication.json").find(R"("State":"published","Stage")"), std::string::npos);
  EXPECT_TRUE(ReadFile(tmp / "publication.json").ends_with(R"("HadDist":false})"));

  ASSERT_TRUE(removeBuildJournal(state));
  ASSERT_TRUE(removeBuildJournal(state));  // none left is success
  // With no file the result is a success holding an empty optional, which is how callers tell a
  // missing journal from an unreadable one.
  auto none = readBuildJournal(state);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DistJournal, TemporaryNames) {
  auto a = randomBuildName(kStagePrefix), b = randomBuildName(kStagePrefix);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(validBuildTemp(*a, kStagePrefix));
  EXPECT_FALSE(validBuildTemp(*a, kBackupPrefix));
  EXPECT_EQ(a->size(), kStagePrefix.size() + 32);
  // The search starts after the prefix and its set has no upper-case digits, so this is stricter
  // than validBuildTemp, which accepts both cases.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", kStagePrefix.size()), std::string::npos);

  struct Case {
    std::string name;
    bool valid;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // The rows sit around the exact form: 33 digits, 31 digits, and 32 characters ending in g all
  // fail, while upper-case digits pass. A slash fails wherever it stands, even behind an otherwise
  // valid name.
  for (const auto& c : std::vector<Case>{{kBackup, true},
                                        {".dist-ziruvovod-backup-0123456789ABCDEF0123456789ABCDEF", true},
                                        {"x/" + kBackup, false},
                                        {kBackup + "/", false},
                                        {"../" + kBackup, false},
                                        {".dist-ziruvovod-backup-" + hex + "0", false},
                                        {".dist-ziruvovod-backup-" + hex.substr(1), false},
                                        {".dist-ziruvovod-backup-0123456789abcdef0123456789abcdeg", false},
                                        {"dist", false},
                                        {"", false}}) {
    EXPECT_EQ(validBuildTemp(c.name, kBackupPrefix), c.valid) << c.name;
  }
}

// Directory flushes fail as many times as asked, through the failpoint.
int flush_failures_left = 0;
// Hook for the failpoints: it acts only on the step "fsync-dir" and lets the others through. Each
// failure uses up one count, so a test sets flush_failures_left before the call it wants to
// disturb.
base::Status FailFlushes(std::string_view step) {
  if (step == "fsync-dir" && flush_failures_left > 0) {
    --flush_failures_left;
    return base::Fail(base::Error::Errno("fsync", ".", EIO));
  }
  return base::Ok();
}

// With two failures the third attempt succeeds and the call reports success; with three, the
// attempts are used up and the last error comes back with its phase.
TEST(DistJournal, DirectoryFlushTriesThreeTimes) {
  TempDir tmp;
  auto dir = Layout::Open(tmp.path());
  rootreplace::failpoint_hook = FailFlushes;
  flush_failures_left = 2;
  EXPECT_TRUE(syncRootDurable(dir, "state-prepared"));
  flush_failures_left = 3;
  auto s = syncRootDurable(dir, "state-prepared");
  // Cleared before the assertions, because a failed ASSERT leaves the test at once and the hook
  // would stay set for the tests that follow.
  rootreplace::failpoint_hook = nullptr;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "publication durability failed during state-prepared: fsync .: input/output error");
  // The typed payload gives callers the phase and the errno without parsing the message; the
  // error's cause carries the same flush failure.
  const auto* d = s.error().As<PublicationDurabilityError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Phase, "state-prepared");
  EXPECT_EQ(d->Err.Errno(), EIO);
  EXPECT_EQ(s.error().cause().message(), "fsync .: input/output error");
}

class DistPublish : public ::testing::TestWithParam<OldDist> {};

// Runs a whole publication for each kind of former dist. The snapshot of the outside tree is taken
// first, so that a removal which followed a linked dist would show up at the end.
TEST_P(DistPublish, ReplacesDistWithTheOutputAndLeavesNothing) {
  TempDir tmp;
  Layout l(tmp.path());
  l.Make(GetParam());
  const auto out_before = l.Out();
  auto s = PublishDist(base::Context::Background(), l.State(), l.Project(), l.built);
  ASSERT_TRUE(s) << s.error().message();
  auto want = l.Built();
  want.erase("lib");  // compared below: the stage's own mode
  auto got = l.Dist();
  ASSERT_EQ(got.count("lib"), 1u);
  got.erase("lib");
  EXPECT_EQ(got, want);
  struct stat st;
  ASSERT_EQ(::lstat((l.project + "/dist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The new dist is the renamed stage, so it carries the 0700 that PublishDist gave the stage
  // directory, whatever the old dist or the build output had.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(l.Leftovers().empty());
  EXPECT_FALSE(l.HasJournal());
  EXPECT_TRUE(l.StateDebris().empty());
  // A former link went as a link: what it pointed at is untouched.
  EXPECT_EQ(l.Out(), out_before);
}

// The three values reach both branches of PublishDist: without a dist the empty backup directory
// is simply removed, while a directory or a link is renamed to the backup name first.
INSTANTIATE_TEST_SUITE_P(OldDists, DistPublish, ::testing::Values(OldDist::kNone, OldDist::kDirectory, OldDist::kLink),
                         [](const auto& info) { return fixture_test::OldDistName(info.param); });

// Covers two early failures. The empty output is noticed only while copying, after the journal,
// stage and backup exist, so an unchanged tree shows that recovery removed them. The cancellation
// is seen before any name is drawn.
TEST(DistPublishFailure, EmptyOutputOrCanceledChangesNothing) {
  TempDir tmp;
  Layout l(tmp.path());
  l.Make(OldDist::kDirectory);
  std::filesystem::remove_all(l.built);
  std::filesystem::create_directories(l.built + "/only/dirs");
  // Taken after the output has been emptied, so the comparison covers only what the publication
  // itself changes.
  const auto before = l.Whole();
  auto s = PublishDist(base::Context::Background(), l.State(), l.Project(), l.built);
  ASSERT_FALSE(s);
  // The "stage dist" prefix is added only for failures of the tree copy, which FillStage marks
  // through copy_failed.
  EXPECT_EQ(s.error().message(), "stage dist: build produced an empty dist/");
  EXPECT_EQ(l.Whole(), before);
  EXPECT_FALSE(l.HasJournal());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  s = PublishDist(ctx, l.State(), l.Project(), l.built);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("build canceled before output validation: ")) << s.error().message();
  EXPECT_EQ(l.Whole(), before);
  EXPECT_FALSE(l.HasJournal());
}

// Journals that recovery must not act on, and states it cannot settle:
// the error, and nothing in the project touched, the journal kept.
TEST(DistRecovery, RefusesJournalsItCannotTrust) {
  // The defaults describe an acceptable staging journal, so each row names only the fields it
  // changes, plus the error it expects.
  struct Case {
    std::string name;
    std::string journal;  // "" for the one built from the fields below
    std::string project;  // "" for the project's own key
    std::string state = "staging";
    std::string stage = kStage;
    bool had_dist = true;
    std::string backup_link;  // a link placed in the backup, pointing here
    std::string error;
  };
  // The texts are compared in full. In the last row the journal says a dist existed, yet neither
  // the backup nor dist is on disk, so there is nothing to restore.
  const std::vector<Case> cases = {
      {.name = "garbage", .journal = "{\"Project\":", .error = "invalid build journal: unexpected end of JSON input"},
      {.name = "stage with a directory part", .stage = "src/" + kStage, .error = "invalid build journal paths"},
      {.name = "stage climbing out", .stage = "../" + kStage, .error = "invalid build journal paths"},
      {.name = "other project", .project = std::string(64, 'b'), .error = "invalid build journal paths"},
      {.name = "unknown state", .state = "done", .error = "invalid build journal state \"done\""},
      {.name = "backup holding a link",
       .state = "backup-moved",
       .backup_link = "lib/escape",
       .error = "refuse rollback from invalid backup: contains symlink \"lib/escape\""},
      {.name = "no backup and no dist",
       .state = "backup-moved",
       .error = "cannot recover publication: both prior dist backup and visible dist are absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Layout l(tmp.path());
    l.Make(OldDist::kNone);
    // Made under the valid name even in rows whose journal names another path; it has to survive
    // the refusal as well.
    std::filesystem::create_directories(l.project + "/" + kStage);
    if (!c.backup_link.empty()) {
      fixture_test::WriteOldDist(l.project + "/" + kBackup);
      // The link lies in the backup's lib directory, so "../../src" climbs past lib and the backup
      // to the project's own src. Recovery refuses it even though the target is inside the
      // project.
      std::filesystem::create_symlink("../../src", l.project + "/" + kBackup + "/" + c.backup_link);
    }
    std::string text = c.journal;
    if (text.empty()) {
      // Uses the project's real key unless the row gives another, so that a refusal comes from the
      // field under test and not from a key mismatch.
      BuildJournal j{.Project = c.project.empty() ? projectCorrelation(l.Project()) : c.project,
                     .State = c.state,
                     .Stage = c.stage,
                     .Backup = kBackup,
                     .HadDist = c.had_dist};
      text = encodeBuildJournal(j);
    }
    WriteFile(l.state + "/publication.json", text, 0600);
    // Taken once the stage, backup and journal are in place, so any clean-up recovery did before
    // refusing would show as a difference.
    const auto before = l.Whole();
    auto s = RecoverDistPublication(l.State(), l.Project());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(l.Whole(), before);
    EXPECT_EQ(ReadFile(l.state + "/publication.json"), text);
  }
}

// The project key is that of the project's canonical path, also when the
// handle was opened through a link.
TEST(DistRecovery, ProjectKeyOfTheCanonicalPath) {
  TempDir tmp;
  Layout l(tmp.path());
  l.Make(OldDist::kNone);
  // A relative link target is resolved from the link's own directory, so alias leads to the
  // project beside it.
  std::filesystem::create_directory_symlink("proj", tmp / "alias");
  EXPECT_EQ(projectCorrelation(Layout::Open(tmp / "alias")), buildstate::ProjectKey(l.project));
  EXPECT_EQ(projectCorrelation(l.Project()), buildstate::ProjectKey(l.project));
}

TEST(DistTree, ValidationAndRemovalNeverFollowLinks) {
  TempDir tmp;
  Layout l(tmp.path());
  l.Make(OldDist::kNone);
  auto project = l.Project();
  fixture_test::WriteOldDist(l.project + "/tree");
  EXPECT_TRUE(validateRootedDist(project, "tree"));
  std::filesystem::create_directories(l.project + "/dirs/a/b");
  // Directories alone do not count as content: dirs holds a/b but no file.
  EXPECT_EQ(validateRootedDist(project, "dirs").error().message(), "is empty");
  ASSERT_EQ(::mkfifo((l.project + "/dirs/a/fifo").c_str(), 0600), 0);
  // The FIFO is now reported instead of the emptiness, with its path given relative to the tree
  // being validated.
  EXPECT_EQ(validateRootedDist(project, "dirs").error().message(), "contains non-regular file \"a/fifo\"");
  std::filesystem::create_directory_symlink("tree", l.project + "/link");
  // The path "." stands for the validated name itself: link points at a valid tree, yet it is
  // refused without being followed.
  EXPECT_EQ(validateRootedDist(project, "link").error().message(), "contains symlink \".\"");

  // Removing a link removes the link; a read-only tree goes whole.
  ASSERT_TRUE(removeEntry(project, "link"));
  EXPECT_TRUE(std::filesystem::exists(l.project + "/tree/index.js"));
  // Without the write bit an ordinary user cannot unlink entries in these directories, so a plain
  // recursive removal would stop here. Root is not held back by the mode.
  ASSERT_EQ(::chmod((l.project + "/tree/lib").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((l.project + "/tree").c_str(), 0500), 0);
  ASSERT_TRUE(removeEntry(project, "tree"));
  EXPECT_FALSE(std::filesystem::exists(l.project + "/tree"));
  EXPECT_TRUE(removeEntry(project, "tree"));  // gone is success
}

}  // namespace publish_test
}  // namespace velmor::distpublish
