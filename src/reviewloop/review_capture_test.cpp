// Review captures and agent diffs on real repositories: when the recorded
// capture is reused (also beyond the 4 MiB of ordinary records), the diff
// against turn baselines and operation snapshots, and its bounds.
#include "reviewloop/review_capture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "reviewloop/loop_fixture.h"

namespace velmor::reviewloop {
namespace {

namespace review_capture_test {

using looptest::captureOf;
using looptest::loopWorld;

base::Context bg() { return base::Context::Background(); }

}  // namespace review_capture_test

TEST(CaptureForReview, ReusesTheRecordedCaptureWhileTheTargetTreeHolds) {
  using namespace review_capture_test;
  loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", "int f0 = 5;\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  auto recorded = w.hook.request(o);
  std::string repo = w.repo.root();

  auto got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Digest, recorded.Digest);

  // A commit that moves the base without changing any file: the target
  // tree is the same, so the recorded capture (and its fingerprint) stays.
  w.repo.commitAll("moved base");
  got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Digest, recorded.Digest);

  // An explicit base always captures afresh.
  got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "HEAD~1");
  ASSERT_TRUE(got);
  EXPECT_NE(got->Digest, recorded.Digest);

  // The session moved to another turn: not reused.
  w.hook.prompt(watch::Owner{"s", "t2"}, "q");
  got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  EXPECT_TRUE(!got || got->Digest != recorded.Digest);
  w.hook.prompt(o, "p");

  // Edited again: the fresh capture, with a new digest.
  w.repo.write("src/f1.c", "int f1 = 6;\n");
  got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  ASSERT_TRUE(got);
  EXPECT_NE(got->Digest, recorded.Digest);

  // A fingerprint that is not the recorded capture's: not reused.
  ASSERT_TRUE(watch::Locked(w.runner.Root, repo, [&]() -> base::Status {
    watch::State s;
    VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, repo), s));
    s.Fingerprint = "other";
    return watch::Write(watch::StatePath(w.runner.Root, repo), s);
  }));
  auto digest = reviewSnapshotDigest(bg(), w.runner.Env, w.runner.Root, repo);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, got->Digest);
}

TEST(CaptureForReview, TheRecordVouchesForTheDigestOnlyWhenItsEncodingStartsAlike) {
  using namespace review_capture_test;
  loopWorld w;
  w.seed();
  // A record well past the stretch read from its end, and a skipped (binary)
  // file whose name is the member the record's contents sit under.
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i) text += fmt::format("line {} of the long file\n", i);
  w.repo.write("src/long.txt", text);
  w.repo.write("Bytes", std::string("\0\1\2binary", 9));
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  auto recorded = w.hook.request(o);
  ASSERT_TRUE(recorded.Skipped.contains("Bytes"));
  std::string repo = w.repo.root();

  // The fresh capture is taken as the recorded one: its manifest, with
  // the recorded digest, which is its own encoding's.
  auto got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Digest, recorded.Digest);
  ASSERT_TRUE(got->Snapshot);
  EXPECT_TRUE(got->Bytes.empty());
  auto own = sourcesnapshot::EncodedDigest(bg(), *got->Snapshot);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, recorded.Digest);

  // A record of the same trees at another base commit: its digest is not
  // the fresh capture's, so the record itself is what is reviewed.
  auto m = sourcesnapshot::DecodeWorkspace(recorded.Bytes);
  ASSERT_TRUE(m);
  m->BaseRef = std::string(40, 'e');
  sourcesnapshot::Capture forged = recorded;
  forged.Bytes = sourcesnapshot::Encode(*m);
  forged.Digest = sourcesnapshot::Digest(forged.Bytes);
  ASSERT_EQ(forged.TargetTreeHash, got->TargetTreeHash);
  ASSERT_TRUE(watch::Locked(w.runner.Root, repo, [&]() -> base::Status {
    VELMOR_TRY(watch::Write(reviewCapturePath(w.runner.Root, repo), forged));
    watch::State s;
    VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, repo), s));
    s.Fingerprint = forged.Digest;
    return watch::Write(watch::StatePath(w.runner.Root, repo), s);
  }));
  got = captureForReview(bg(), w.runner.Env, w.runner.Root, repo, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Digest, forged.Digest);
  EXPECT_EQ(got->Bytes, forged.Bytes);
  EXPECT_FALSE(got->Snapshot);
}

TEST(CaptureForReview, ALargeRecordedCaptureIsReadWithTheSnapshotsOwnBound) {
  using namespace review_capture_test;
  loopWorld w;
  // About 10 MB of source that does not compress into 4 MiB of base64.
  std::string noise;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 10 * 1024 * 1024 / 16; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    noise += fmt::format("{:016x}", x);
    if (i % 4 == 3) noise += '\n';
  }
  // In parts under the review's 1 MiB file limit.
  for (int i = 0; i < 20; ++i) {
    w.repo.write("data/part" + std::to_string(i) + ".txt", noise.substr(i * noise.size() / 20, noise.size() / 20));
  }
  w.repo.commitAll("big");
  w.repo.write("data/part0.txt", "changed\n");
  watch::Owner o{"s", "t"};
  w.hook.prompt(o, "p");
  auto recorded = w.hook.request(o);
  struct stat st;
  ASSERT_EQ(::stat(reviewCapturePath(w.runner.Root, w.repo.root()).c_str(), &st), 0);
  ASSERT_GT(st.st_size, static_cast<off_t>(watch::kMaxStateBytes));
  // A commit between the hook's request and the loop's capture changes the
  // snapshot's bytes but not its files: the recorded capture still serves.
  w.repo.commitAll("meanwhile");
  auto got = captureForReview(bg(), w.runner.Env, w.runner.Root, w.repo.root(), "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Digest, recorded.Digest);
  EXPECT_TRUE(agentReviewRequested(w.runner.Root, w.repo.root(), got->Digest, std::nullopt));
}

TEST(AgentDiff, AgainstTurnBaselineAndOperationSnapshotWithItsBounds) {
  using namespace review_capture_test;
  loopWorld w;
  w.seed();
  std::string repo = w.repo.root();
  std::string dir = w.runner.Root;
  watch::Owner o{"s", "t"};

  // The turn's baseline before its first edit.
  w.repo.write("src/f0.c", "int f0 = 1;\n");
  auto before = captureOf(repo);
  std::string basePath = reviewBaselinePath(dir, repo, o.Session, o.Turn);
  ASSERT_TRUE(saveOperationSnapshot(basePath, before.Bytes));
  // Two edits of one file in the turn: the diff shows both.
  w.repo.write("src/f0.c", "int f0 = 2;\nint g;\n");
  w.repo.write("src/f0.c", "int f0 = 3;\nint g;\n");
  auto now = captureOf(repo);
  watch::State s;
  s.DiffOwner = o;
  s.DiffBase = before.Digest;
  auto diff = capturedAgentDiff(bg(), base::Environment::Process(), dir, repo, "tool-1", s, o, "", now);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_NE(diff->find("-int f0 = 1;"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("+int f0 = 3;"), std::string::npos);
  EXPECT_NE(diff->find("+int g;"), std::string::npos);
  EXPECT_EQ(diff->find("f1.c"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(basePath));

  // Against an operation snapshot: only that call, and the file goes.
  std::string opPath = operationSnapshotPath(dir, repo, o.Session, o.Turn, "tool-2");
  ASSERT_TRUE(saveOperationSnapshot(opPath, now.Bytes));
  w.repo.write("src/f2.c", "int f2 = 7;\n");
  auto later = captureOf(repo);
  diff = capturedAgentDiff(bg(), base::Environment::Process(), dir, repo, "tool-2", watch::State{}, o, now.Digest, later);
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+int f2 = 7;"), std::string::npos);
  EXPECT_EQ(diff->find("f0.c"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(opPath));

  // "clean": against the capture's own base tree.
  diff = snapshotAgentDiff(bg(), base::Environment::Process(), "/nonexistent", watch::kCleanDigest, later);
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+int f0 = 3;"), std::string::npos);

  // A stored snapshot replaced by other bytes.
  ASSERT_TRUE(saveOperationSnapshot(opPath, later.Bytes));
  auto bad = snapshotAgentDiff(bg(), base::Environment::Process(), opPath, now.Digest, later);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrCaptureEditScope()));
  EXPECT_EQ(bad.error().message(), "could not capture the agent edit scope: baseline digest mismatch");
  EXPECT_TRUE(std::filesystem::exists(opPath));
  auto missing = snapshotAgentDiff(bg(), base::Environment::Process(), dir + "/none.json", "abc", later);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrCaptureEditScope()));
  EXPECT_TRUE(missing.error().message().starts_with("could not capture the agent edit scope: read baseline metadata: "));
}

TEST(AgentDiff, APatchOf128KiBIsAcceptedOneByteMoreIsNot) {
  using namespace review_capture_test;
  loopWorld w;
  w.repo.write("a.txt", "\n");
  w.repo.commitAll();
  // Find the content size whose diff is exactly 131072 bytes: the diff
  // of an added line of n bytes grows one byte per byte of the line.
  auto diffFor = [&](size_t n) -> base::Result<std::string> {
    w.repo.write("a.txt", "\n" + std::string(n, 'x') + "\n");
    return snapshotAgentDiff(bg(), base::Environment::Process(), "", watch::kCleanDigest, captureOf(w.repo.root()));
  };
  auto probe = diffFor(1000);
  ASSERT_TRUE(probe);
  size_t overhead = probe->size() - 1000;
  auto exact = diffFor(kMaxAgentDiffBytes - overhead);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxAgentDiffBytes);
  auto over = diffFor(kMaxAgentDiffBytes - overhead + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "could not capture the agent edit scope: edit patch exceeds 128 KiB");
}

TEST(ChangedTrees, KeepsOnlyTheDifferingFilesWithTheirOwnBlobs) {
  sourcesnapshot::Manifest a, b;
  a.Target = {{"same", "h1", "100644"}, {"edited", "h2", "100644"}, {"gone", "h3", "100644"}, {"mode", "h4", "100644"}};
  a.Blobs = {{"h1", "1"}, {"h2", "2"}, {"h3", "3"}, {"h4", "4"}};
  b.Target = {{"same", "h1", "100644"}, {"edited", "h5", "100644"}, {"mode", "h4", "100755"}, {"new", "h6", "100644"}};
  b.Blobs = {{"h1", "1"}, {"h5", "5"}, {"h4", "4"}, {"h6", "6"}};
  auto m = changedTrees(a, b);
  std::vector<std::string> base, target;
  for (const auto& e : m.Base) base.push_back(e.Path);
  for (const auto& e : m.Target) target.push_back(e.Path);
  EXPECT_EQ(base, (std::vector<std::string>{"edited", "gone", "mode"}));
  EXPECT_EQ(target, (std::vector<std::string>{"edited", "mode", "new"}));
  EXPECT_EQ(m.Blobs.size(), 5u);
  EXPECT_FALSE(m.Blobs.contains("h1"));
}

TEST(SaveOperationSnapshot, WritesWholeFilesAndPrunesOldOnes) {
  testing::TempDir dir;
  std::string old = dir / "snaps/old.json";
  ASSERT_TRUE(saveOperationSnapshot(old, "old"));
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_TRUE(saveOperationSnapshot(dir / "snaps/new.json", "new"));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(testing::ReadFile(dir / "snaps/new.json"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "snaps/new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "snaps"), {}), 1);
}

// The loop captures under the environment its runner was given, so the
// review file limit set there applies and the process's own does not.
TEST(CaptureForReview, HonoursTheRunnersFileLimit) {
  using namespace review_capture_test;
  loopWorld w;
  w.seed();
  w.repo.write("src/f0.c", std::string(65, 'o'));
  w.repo.write("src/f1.c", "int f1 = 6;\n");
  const std::string repo = w.repo.root();

  auto unlimited = captureForReview(bg(), base::Environment(), w.runner.Root, repo, "HEAD");
  ASSERT_TRUE(unlimited) << unlimited.error().message();
  EXPECT_TRUE(unlimited->Skipped.empty());

  const auto limited = base::Environment().With("VELMOR_REVIEW_MAX_FILE_BYTES", "64");
  auto got = captureForReview(bg(), limited, w.runner.Root, repo, "HEAD");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Skipped, (sourcesnapshot::SkipMap{{"src/f0.c", "over the review file size limit"}}));
}

}  // namespace
}  // namespace velmor::reviewloop
