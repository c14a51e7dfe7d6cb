#include "sessionwatch/schedule.h"

#include <gtest/gtest.h>

#include "sessionwatch/serve_fixture.h"
#include "sessionwatch/unified_diff.h"
#include "sourcesnapshot/manifest.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace schedule_test {

TEST(ScheduleTest, AssessmentRequestCarriesTheFirstMebibyteOfTheDiff) {
  Config cfg;
  cfg.ID = "WATCHER";
  std::string diff(2 << 20, 'x');
  diff[1048576] = 'y';
  HypothesisRequest req = assessmentRequest(cfg, "/work/r", diff, 3);
  EXPECT_EQ(req.Diff, std::string(1048576, 'x'));
  EXPECT_TRUE(req.Partial);
  EXPECT_EQ(req.DiffHash, Key(diff));
  std::string idText = "WATCHER";
  for (std::string_view part : {std::string_view("/work/r"), std::string_view("3"), std::string_view(diff)}) {
    idText.push_back('\0');
    idText += part;
  }
  EXPECT_EQ(req.RequestID, Key(idText));
  EXPECT_EQ(req.ReviewID, reviewIdentity("/work/r", 3, cfg));
  EXPECT_EQ(req.Revision, 3);
  EXPECT_EQ(req.Repository, "/work/r");

  HypothesisRequest small = assessmentRequest(cfg, "/work/r", "+a\n", 1);
  EXPECT_EQ(small.Diff, "+a\n");
  EXPECT_FALSE(small.Partial);
}

// A plain directory's baseline holds every file: captured against it, a
// directory shows the turn alone. (In a Git worktree the capture's base is
// the repository's own; the review scopes the turn from the baseline.)
TEST(ScheduleTest, APlainDirectoryCapturedAgainstItsBaselineShowsOnlyTheTurn) {
  testing::TempDir dir;
  testing::WriteFile(dir / "kept.txt", "there before the turn\n");
  testing::WriteFile(dir / "turn.txt", "one\n");
  testing::WriteFile(dir / "gone.txt", "removed in the turn\n");
  auto env = servefixture::gitEnv();
  auto ctx = base::Context::Background();
  auto baseline = initialEditFiles(ctx, env, dir.path());
  ASSERT_TRUE(baseline) << baseline.error().message();

  auto unchanged = capture(ctx, env, dir.path(), &*baseline);
  ASSERT_FALSE(unchanged);
  EXPECT_TRUE(unchanged.error().Is(sourcesnapshot::ErrNoChanges()));

  testing::WriteFile(dir / "turn.txt", "one\ntwo\n");
  ::unlink((dir / "gone.txt").c_str());
  auto turn = capture(ctx, env, dir.path(), &*baseline);
  ASSERT_TRUE(turn) << turn.error().message();
  auto diff = Diff(ctx, *turn->manifest);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->find("kept.txt"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("gone.txt"), std::string::npos) << *diff;

  // Without the baseline every file of a plain directory is new.
  auto whole = capture(ctx, env, dir.path(), nullptr);
  ASSERT_TRUE(whole) << whole.error().message();
  auto wholeDiff = Diff(ctx, *whole->manifest);
  ASSERT_TRUE(wholeDiff);
  EXPECT_NE(wholeDiff->find("kept.txt"), std::string::npos);
}

}  // namespace schedule_test
}  // namespace velmor::sessionwatch
