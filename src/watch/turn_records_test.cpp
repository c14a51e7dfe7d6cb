/*
 * Runs the pruning pass on records in a temporary directory and compares what is left on disk,
 * then checks the carry-over rule on turns held in memory. The disk tests pass a fixed time as now
 * and set file times by hand, since expiry depends on the time inside a record while removal
 * depends on the file's modification time.
 */
#include "watch/turn_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {
namespace {

const base::Time kPruneNow = base::Time::Unix(1'800'000'000);

// With a zero until the record has no pending prompt, so pruning can only keep it or remove it by
// age.
Turn pendingTurn(std::string session, base::Time until) {
  Turn t;
  t.Owner = {std::move(session), "t"};
  t.Prompt = "ask";
  t.PendingPromptUntil = until;
  return t;
}

// The file must exist already, so this comes after the write; a later write would set the time
// anew.
void setModified(const std::string& path, const base::Time& at) {
  struct timeval times[2] = {{at.UnixSeconds(), 0}, {at.UnixSeconds(), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(PendingPrompts, ExpireOnTheMinutePassOrAtStop) {
  testing::TempDir dir;
  const std::string young = TurnPath(dir.path(), "young"), due = TurnPath(dir.path(), "due"),
                    none = TurnPath(dir.path(), "none");
  // One minute is left for this record, while the next one is due at the very instant of the pass:
  // the prompt is kept only while now is before its time, so equality clears it.
  ASSERT_TRUE(Write(young, pendingTurn("young", kPruneNow.Add(std::chrono::minutes(1)))));
  ASSERT_TRUE(Write(due, pendingTurn("due", kPruneNow)));
  Turn plain = pendingTurn("none", base::Time());
  ASSERT_TRUE(Write(none, plain));
  // The files were just written under the real clock, which may lie more than a week before
  // kPruneNow; without this the pass could remove them instead of looking at their prompts.
  for (const std::string* p : {&young, &due, &none}) setModified(*p, kPruneNow);
  struct stat before {};
  ASSERT_EQ(::stat(none.c_str(), &before), 0);

  PrunePendingPrompts(dir.path(), kPruneNow);
  Turn t;
  ASSERT_TRUE(Read(young, t));
  EXPECT_EQ(t.Prompt, "ask");
  ASSERT_TRUE(Read(due, t));
  EXPECT_EQ(t.Prompt, "");
  EXPECT_TRUE(t.PendingPromptUntil.IsZero());
  // A record without a pending time is not rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(none.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The minute has still not passed, so only force can clear this prompt.
  clearPendingPrompt(dir.path(), young, kPruneNow, true);
  ASSERT_TRUE(Read(young, t));
  EXPECT_EQ(t.Prompt, "");
}

TEST(PendingPrompts, OldRecordsAreRemoved) {
  testing::TempDir dir;
  const std::string old = TurnPath(dir.path(), "old"), recent = TurnPath(dir.path(), "recent");
  ASSERT_TRUE(Write(old, pendingTurn("old", base::Time())));
  ASSERT_TRUE(Write(recent, pendingTurn("recent", base::Time())));
  const std::string handoff = dir / "task-handoffs/x.json";
  testing::WriteFile(handoff, "{}");
  const std::string notice = dir / "upgrade-notices/y.json";
  testing::WriteFile(notice, "true");
  setModified(notice, kPruneNow.Add(-std::chrono::hours(24 * 8)));
  const std::string lapsed = dir / "hypothesis-requests/z.json", asked = dir / "hypothesis-requests/w.json";
  testing::WriteFile(lapsed, "{}");
  testing::WriteFile(asked, "{}");
  // One hour past the limit: 169 hours against 168. The record asked six days ago, 144 hours,
  // stays.
  setModified(lapsed, kPruneNow.Add(-std::chrono::hours(24 * 7 + 1)));
  setModified(asked, kPruneNow.Add(-std::chrono::hours(24 * 6)));
  setModified(old, kPruneNow.Add(-std::chrono::hours(24 * 7 + 1)));
  setModified(handoff, kPruneNow.Add(-std::chrono::hours(24 * 7 + 1)));
  setModified(recent, kPruneNow.Add(-std::chrono::hours(24 * 6)));
  PrunePendingPrompts(dir.path(), kPruneNow);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(handoff));
  EXPECT_FALSE(std::filesystem::exists(notice));
  EXPECT_FALSE(std::filesystem::exists(lapsed));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_TRUE(std::filesystem::exists(asked));
}

TEST(ContinueReviewContext, OnlyForTheSameSessionAndAContinuation) {
  Turn prev;
  prev.Owner = {"s", "t1"};
  prev.ReviewContext = "ctx";
  prev.ReviewContinuation = "go on";
  prev.Next = 4;
  prev.Prompt = "old";
  Turn next;
  next.Owner = {"s", "t2"};
  next.Agent = "claude";
  next.Next = 1;
  // The prompt is trimmed before it is compared, so this counts as "go on" and prev's 4 replaces
  // next's 1.
  EXPECT_EQ(continueReviewContext(" go on\n", prev, next).Next, 4);
  EXPECT_EQ(continueReviewContext("", prev, next).Prompt, "old");
  // Agent is not part of the carried state; the new turn keeps its own.
  EXPECT_EQ(continueReviewContext("", prev, next).Agent, "claude");
  EXPECT_EQ(continueReviewContext("new", prev, next), next);
  Turn other = next;
  other.Owner.Session = "x";
  EXPECT_EQ(continueReviewContext("", prev, other), other);
  // With no review context waiting, even an empty prompt carries nothing over.
  prev.ReviewContext.clear();
  EXPECT_EQ(continueReviewContext("", prev, next), next);
}

}  // namespace
}  // namespace velmor::watch
