#include "managed/repair.h"

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "managed/rollback.h"
#include "managed/selection.h"
#include "managed/store_open.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace repair_test {

constexpr const char* kPinned = "2026.1.15.1";
constexpr const char* kEarlier = "2026.1.10.1";

// Gives each test its own server, home and pinned task. Tests change task_ in place and call
// Repair() again, which reads the current values.
class ReleaseRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    task_ = NewTask();
    task_.runtime_home = home_.path();
    task_.release = kPinned;
    // The rollback test uses this path to find the selection and its lock; no file is written
    // there.
    task_.bootstrap.path = home_ / ".agents/skills/velmor-review/SKILL.md";
    source_.catalog = {standin::DownloadsURL(*srv_), standin::CatalogKey(*srv_)};
    source_.supports = [](const base::Context&, const selfupdate::Verified&) { return base::Ok(); };
  }

  base::Status Repair() { return RepairManagedRelease(base::Context::Background(), task_, {}, source_); }
  std::string Installed() const { return testing::ReleasePath(home_.path(), kPinned); }

  testing::TempDir home_;
  std::unique_ptr<standin::StandIn> srv_;
  Task task_;
  RepairSource source_;
};

const std::string kExecutable = "#!/bin/sh\necho pinned release\n";

// Covers the two damaged states that repair treats differently: a missing executable is replaced,
// an altered one is neither overwritten nor accepted.
TEST_F(ReleaseRuntimes, RepairReinstallsADeletedReleaseAndKeepsAModifiedOne) {
  standin::PublishRelease(*srv_, kPinned, kExecutable);
  auto repaired = Repair();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(base::ReadFile(Installed()).value(), kExecutable);
  EXPECT_EQ(base::ReadFile(home_ / ".local/bin/velmor").value(), kExecutable) << "the global command follows";

  // Deleted: installed again.
  ASSERT_EQ(::unlink(Installed().c_str()), 0);
  // Deleting the executable leaves its installation record behind, so this passes only if repair
  // clears that record before installing.
  repaired = Repair();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(base::ReadFile(Installed()).value(), kExecutable);

  // One byte changed: left for inspection, and the repair fails.
  testing::WriteFile(Installed(), "#!/bin/sh\necho pinned releasE\n", 0755);
  // The altered script has the same length as the published one, so a check of size alone would
  // miss it.
  auto kept = Repair();
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("failed verification; retain it for inspection"), std::string::npos)
      << kept.error().message();
  EXPECT_EQ(base::ReadFile(Installed()).value(), "#!/bin/sh\necho pinned releasE\n");
}

TEST_F(ReleaseRuntimes, RepairRefusesWhatTheCatalogDoesNotOfferAndReleasesThatAreNoVersion) {
  standin::PublishRelease(*srv_, kPinned, kExecutable, {.withdrawn = true});
  auto withdrawn = Repair();
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().message(), "task's pinned release is unavailable or withdrawn");

  // None of these is a stable version: a development build, nothing at all, a path and a
  // prerelease. Each is refused before the catalog is fetched, hence the different message.
  for (const char* release : {"dev", "", "../2026.1.15.1", "2026.1.15.1-beta.1"}) {
    task_.release = release;
    auto refused = Repair();
    ASSERT_FALSE(refused) << release;
    EXPECT_EQ(refused.error().message(), "task has no valid pinned release");
  }
}

// The order of the steps matters: each one removes the cause of the refusal before it, so every
// message comes from a single obstacle.
TEST_F(ReleaseRuntimes, RollbackNeedsAnUnpinnedCurrentSelectionWithAnIntactPreviousRelease) {
  const std::string store = home_ / "managed";
  ASSERT_TRUE(OpenStoreAt(store));
  auto rollback = [&] { return RollbackManaged(store, task_, {}); };
  EXPECT_TRUE(base::IsNotExist(rollback().error())) << "no selection to go back from";

  Selection s;
  s.release.version = kPinned;
  s.previous.version = kEarlier;
  s.policy.update_policy = "pinned";
  ASSERT_TRUE(WriteSelection(store, task_.bootstrap.path, s));
  // A previous release is recorded, yet the pinned policy alone is enough to refuse.
  EXPECT_EQ(rollback().error().message(), "change the repository pin explicitly to select a different release");

  s.policy.update_policy = "stable";
  ASSERT_TRUE(WriteSelection(store, task_.bootstrap.path, s));
  // The policy now permits it, but the earlier version is only named in the selection and not yet
  // installed.
  EXPECT_EQ(rollback().error().message(), "previous release is unavailable or modified");
  testing::WriteFile(home_ / "earlier", kExecutable, 0755);
  testing::InstallRelease(home_.path(), kEarlier, home_ / "earlier");
  {
    // The inner block frees the lock at its end; without it the rollback that should succeed would
    // be refused too.
    auto held = TryLock(store, ReleaseLockName(task_.bootstrap.path));
    ASSERT_TRUE(held);
    EXPECT_FALSE(rollback()) << "a prepare writing the selection holds the lock";
  }
  auto done = rollback();
  ASSERT_TRUE(done) << done.error().message();
  Selection after = ReadSelection(store, task_.bootstrap.path).value();
  // The earlier version becomes current, previous is emptied, and the version left behind is
  // marked rejected, so a later prepare filters it out of the catalog instead of choosing it
  // again.
  EXPECT_EQ(after.release.version, kEarlier);
  EXPECT_TRUE(after.previous.version.empty());
  EXPECT_EQ(after.policy.update_policy, "stable");
  EXPECT_TRUE(after.rejected.at(kPinned));
  // The task still names 2026.1.15.1 while the selection now holds 2026.1.10.1, so the same task
  // cannot roll back twice.
  EXPECT_EQ(rollback().error().message(),
            "selected release changed; rollback requires a task on the current selection");
}

}  // namespace repair_test
}  // namespace velmor::managed
