/*
 * Runs the handoff functions against a temporary directory, passing fixed times so that expiry is
 * tested without waiting. The cases cover the size limits of a save, the order in which a request
 * is resumed and bound, and the conditions under which a stored record is passed over. In the
 * second test the steps build on the record left by earlier ones, so their order matters.
 */
#include "watch/task_handoff.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/task_handoff_json.h"

namespace velmor::watch {
namespace {

const base::Time kSavedAt = base::Time::Unix(1'800'000'000);
constexpr std::string_view kHandoffRepo = "/work/repo";

TEST(TaskHandoff, Limits) {
  testing::TempDir dir;
  auto save = [&](std::string_view session, std::string_view text) {
    return SaveTaskHandoff(dir.path(), std::string(kHandoffRepo), std::string(session), text, kSavedAt);
  };
  // Characters, not bytes, count against 3,000; white space counts
  // against the 16,000 raw bytes only.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\u00e9";
  EXPECT_TRUE(save("s", accents));
  EXPECT_FALSE(save("s", accents + "e"));
  EXPECT_FALSE(save("s", std::string(3001, 'a')));
  // 12,000 + 1 + 3,999 bytes make exactly 16,000, the most that passes; the trimmed request is one
  // character.
  EXPECT_TRUE(save("s", std::string(12000, ' ') + "a" + std::string(4000 - 1, ' ')));
  // Trimmed, this is one character too, but its 16,002 raw bytes are refused.
  EXPECT_FALSE(save("s", std::string(16001, ' ') + "a"));
  EXPECT_FALSE(save("s", " \n\t "));
  EXPECT_TRUE(save(std::string(256, 's'), "x"));
  EXPECT_FALSE(save(std::string(257, 's'), "x"));
  auto err = save("", "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "task requires a session and 1\u20133000 characters of original request");
}

TEST(TaskHandoff, ResumeOnceAndBindToTheFirstEditingTurn) {
  testing::TempDir dir;
  const std::string repo(kHandoffRepo);
  ASSERT_TRUE(SaveTaskHandoff(dir.path(), repo, "s", "  Fix the parser  ", kSavedAt));
  // Reading the pending prompt neither marks nor binds, so the resume below still gets the
  // request.
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t1", kSavedAt), "Fix the parser");
  EXPECT_EQ(ResumeTaskContext(dir.path(), repo, "s", kSavedAt).value(), "Fix the parser");
  EXPECT_EQ(ResumeTaskContext(dir.path(), repo, "s", kSavedAt).value(), "");

  // The earlier resume does not hinder binding. A turn prompt equal to the saved request adds no
  // continuation.
  EXPECT_EQ(handoffPrompt(dir.path(), repo, "s", "t1", "Fix the parser", kSavedAt),
            "Original request before Velmor setup:\nFix the parser");
  std::string long_(1000, 'x');
  EXPECT_EQ(handoffPrompt(dir.path(), repo, "s", "t1", long_, kSavedAt),
            "Original request before Velmor setup:\nFix the parser\n\nContinuation after setup:\n" +
                std::string(600, 'x'));
  // Bound to t1: another turn keeps its own prompt.
  EXPECT_EQ(handoffPrompt(dir.path(), repo, "s", "t2", "mine", kSavedAt), "mine");
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t2", kSavedAt), "");

  // Saving again starts over.
  ASSERT_TRUE(SaveTaskHandoff(dir.path(), repo, "s", "Second", kSavedAt));
  // The new record has no bound turn, so t2, turned away above, can bind it; an empty prompt adds
  // no continuation.
  EXPECT_EQ(handoffPrompt(dir.path(), repo, "s", "t2", "", kSavedAt), "Original request before Velmor setup:\nSecond");
  ASSERT_TRUE(SaveTaskHandoff(dir.path(), repo, "s", "Third", kSavedAt));
  (void)handoffPrompt(dir.path(), repo, "s", "t3", "", kSavedAt);
  // Binding to t3 closes the resume, although this record was never delivered as context.
  EXPECT_EQ(ResumeTaskContext(dir.path(), repo, "s", kSavedAt).value(), "");
}

TEST(TaskHandoff, OnlyCurrentRecordsOfTheRepositoryAndSession) {
  testing::TempDir dir;
  const std::string repo(kHandoffRepo);
  ASSERT_TRUE(SaveTaskHandoff(dir.path(), repo, "s", "Task", kSavedAt));
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t", kSavedAt.Add(std::chrono::hours(24))), "Task");
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t", kSavedAt.Add(std::chrono::hours(24) + std::chrono::seconds(1))),
            "");
  // A time before the save gives a negative age, which is refused.
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t", kSavedAt.Add(-std::chrono::seconds(1))), "");
  EXPECT_EQ(handoffPrompt(dir.path(), repo, "s", "t", "own", kSavedAt.Add(std::chrono::hours(25))), "own");
  // A record under this name that names another session is not ours.
  taskHandoff foreign{repo, "other", "Theirs", false, "", kSavedAt};
  ASSERT_TRUE(Write(taskHandoffPath(dir.path(), repo, "s"), foreign));
  EXPECT_EQ(pendingTaskPrompt(dir.path(), repo, "s", "t", kSavedAt), "");
  EXPECT_EQ(ResumeTaskContext(dir.path(), repo, "s", kSavedAt).value(), "");
}

}  // namespace
}  // namespace velmor::watch
