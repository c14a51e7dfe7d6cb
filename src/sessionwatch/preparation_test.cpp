/*
 * Runs Preparations against an in-memory service and checks the number of uploads, the lifecycle
 * states reported and the preparation call that follows. One PreparingService plays both the
 * upload and the preparation client and records what it hears. Each test starts work, calls Wait
 * and then reads the records. Wait has to come first for the prepared list, which the tests read
 * without the mutex.
 */
#include "sessionwatch/preparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/json.h"
#include "sessionwatch/service.h"
#include "support/fake_service.h"

namespace velmor::sessionwatch {
namespace preparation_test {

// Uploads that answer at once or hold until their context ends, and the
// lifecycle reports and preparation calls they hear.
class PreparingService : public testing::FakeService, public LifecycleClient, public PreparationClient {
 public:
  base::Result<ferrowick::WorkspaceTree> UploadWorkspaceIncremental(
      const base::Context& ctx, std::string_view, std::string_view, const std::vector<sourcesnapshot::Entry>& entries,
      const ferrowick::WorkspaceBlobs&, const ferrowick::WorkspaceTree*,
      const ferrowick::WorkspaceUploadProgress&) override {
    // Counted before the hold, so a test can poll uploads to learn that a held upload has begun.
    // The count also names the snapshot: the first upload gives snap-1, the second snap-2.
    int n = ++uploads;
    // Runs before the result is returned, so whatever the hook changes is in place when the caller
    // goes on.
    if (afterUpload) afterUpload(n);
    if (hold) {
      while (!ctx.Done()) (void)ctx.Sleep(std::chrono::milliseconds(5));
      return base::Fail(ctx.Err());
    }
    return ferrowick::WorkspaceTree{"repo-1", "snap-" + std::to_string(n), entries};
  }
  base::Status ReportWorkspaceLifecycle(const base::Context&, std::string_view, const base::JSON& event) override {
    std::lock_guard lk(mu);
    states.push_back(std::string(event["event"]["stage"]) + " " + std::string(event["event"]["state"]));
    return base::Ok();
  }
  base::Status PrepareWorkspace(const base::Context&, std::string_view, std::string_view repositoryID,
                                std::string_view snapshotID, std::string_view baseSnapshotID,
                                std::string_view reviewID) override {
    std::lock_guard lk(mu);
    prepared.push_back(fmt::format("{} {} {} {}", repositoryID, snapshotID, baseSnapshotID, reviewID));
    return base::Ok();
  }
  // Copies under the lock, so a test can search the list without holding the mutex.
  std::vector<std::string> statesNow() {
    std::lock_guard lk(mu);
    return states;
  }

  std::atomic<int> uploads{0};
  std::atomic<bool> hold{false};
  std::function<void(int)> afterUpload;
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::string> prepared;
};

struct Fixture {
  Fixture() {
    svc = std::make_shared<PreparingService>();
    cfg.RequireHypotheses = true;
    cfg.ID = "w";
    sourcesnapshot::Capture c;
    c.Source.Repository = "example.com/r";
    auto m = std::make_shared<sourcesnapshot::Manifest>();
    m->Base.push_back({"a.txt", sourcesnapshot::Digest("a"), "100644"});
    // Keyed by the same digest the Base entry carries, which ties the entry to its content.
    m->Blobs[sourcesnapshot::Digest("a")] = "a";
    snapshot = ReviewSnapshot{std::make_shared<const sourcesnapshot::Capture>(c), m};
    lifecycle = ReviewLifecycle::New(svc, "/repo", 1, ReviewLifecycle::Clock::now(), cfg, c);
  }
  std::shared_ptr<PreparingService> svc;
  Config cfg;
  ReviewSnapshot snapshot;
  std::shared_ptr<ReviewLifecycle> lifecycle;
  std::atomic<bool> approved{true};
  // Captures this, so the Fixture must stay where it is and outlive the Preparations that calls
  // it. The tests declare the Fixture first for that reason.
  ApprovalTest allowed = [this](const base::Context&, const std::string&) { return approved.load(); };
};

TEST(PreparationTest, UploadsBothTreesThenAsksForPreparation) {
  Fixture f;
  Preparations p(f.svc, f.svc, f.allowed, "tok");
  p.Start("/repo", f.lifecycle, f.snapshot);
  p.Wait();
  EXPECT_EQ(p.Running(), 0);
  EXPECT_EQ(f.svc->uploads.load(), 2);
  EXPECT_EQ(f.svc->statesNow(), (std::vector<std::string>{"repository_upload running", "repository_upload completed"}));
  ASSERT_EQ(f.svc->prepared.size(), 1u);
  // The base tree goes up first and becomes snap-1, the reviewed tree becomes snap-2. The call
  // names the reviewed snapshot before its base.
  EXPECT_EQ(f.svc->prepared[0], "repo-1 snap-2 snap-1 " + f.lifecycle->ID());
}

TEST(PreparationTest, ApprovalWithdrawnBetweenTheUploads) {
  Fixture f;
  // Approval goes away inside the first upload, which still succeeds. The second must then not
  // start, so the count stays at 1 and the stage ends as failed.
  f.svc->afterUpload = [&f](int) { f.approved = false; };
  Preparations p(f.svc, f.svc, f.allowed, "tok");
  p.Start("/repo", f.lifecycle, f.snapshot);
  p.Wait();
  EXPECT_EQ(f.svc->uploads.load(), 1);
  EXPECT_EQ(f.svc->statesNow(), (std::vector<std::string>{"repository_upload running", "repository_upload failed"}));
  EXPECT_TRUE(f.svc->prepared.empty());
}

TEST(PreparationTest, CancelAndWithdrawnApprovalStopRunningAndQueuedOnes) {
  for (bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "cancel" : "approval withdrawn");
    Fixture f;
    f.svc->hold = true;
    // The ten-minute deadline cannot end the held upload within the test. The 10 ms check lets a
    // withdrawn approval reach an upload that is already running.
    Preparations p(f.svc, f.svc, f.allowed, "tok",
                   {.deadline = std::chrono::minutes(10), .approvalCheck = std::chrono::milliseconds(10)});
    p.Start("/repo", f.lifecycle, f.snapshot);
    p.Start("/repo", f.lifecycle, f.snapshot);
    while (f.svc->uploads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Starting the same lifecycle twice gives two preparations, and Running counts the queued one
    // too.
    EXPECT_EQ(p.Running(), 2);
    // One slot: the second waits while the first uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(f.svc->uploads.load(), 1);
    if (byCancel) {
      p.Cancel();
    } else {
      f.approved = false;
    }
    p.Wait();
    EXPECT_EQ(p.Running(), 0);
    // The queued one may have taken the slot before it saw the refusal,
    // but neither ran to the end.
    auto states = f.svc->statesNow();
    EXPECT_EQ(std::count(states.begin(), states.end(), "repository_upload failed"), 2);
  }
}

TEST(PreparationTest, SecondFailsWhenItsDeadlinePassesInTheQueue) {
  Fixture f;
  f.svc->hold = true;
  // A held upload ends only with its context, and this test neither cancels nor withdraws
  // approval, so the 100 ms deadline is what lets Wait return.
  Preparations p(f.svc, f.svc, f.allowed, "tok", {.deadline = std::chrono::milliseconds(100)});
  p.Start("/repo", f.lifecycle, f.snapshot);
  p.Start("/repo", f.lifecycle, f.snapshot);
  p.Wait();
  // The second may take the slot in the instant before its own deadline,
  // but it cannot finish either.
  auto states = f.svc->statesNow();
  EXPECT_EQ(std::count(states.begin(), states.end(), "repository_upload failed"), 2);
  EXPECT_TRUE(f.svc->prepared.empty());
}

}  // namespace preparation_test
}  // namespace velmor::sessionwatch
