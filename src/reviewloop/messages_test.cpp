// The agent-facing texts of unavailable reviews and failed captures, and
// the turn record that keeps their delivery markers.
#include "reviewloop/messages.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "publock/publock.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/git_reader.h"
#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace {

TEST(ReviewProgressMessage, ReasonByCodeAndTextByTheDeeperReview) {
  struct row {
    std::string code, full, want;
  };
  // The rows reach each of the four sentences. "weird_code" and the empty code both get the
  // fallback reason, and the statuses "" and "disabled" both end in the last sentence, which omits
  // the URL although the feed has one.
  std::vector<row> rows = {
      {"timeout", "", "Velmor's Scrutin assessment failed because analysis timed out. The Scrutin assessment did not complete."},
      {"weird_code", "completed",
       "Velmor's Scrutin assessment failed because the review service was unavailable. The deeper review completed. See "
       "[Velmor review](https://app/r/1) for its findings."},
      {"missing_review_scope", "running",
       "Velmor's Scrutin assessment failed because the server could not identify the edited code to review. The "
       "deeper review is still running. [Velmor review](https://app/r/1)"},
      {"capture_edit_scope", "cancelled",
       "Velmor's Scrutin assessment failed because the agent edit scope could not be captured. The deeper review "
       "also cancelled. [Velmor review](https://app/r/1)"},
      {"", "disabled",
       "Velmor's Scrutin assessment failed because the review service was unavailable. The Scrutin assessment did "
       "not complete."},
  };
  for (const auto& r : rows) {
    watch::Feed f;
    // reviewProgressMessage does not read this field; the text depends on the three set below it.
    f.AssessmentStatus = "unavailable";
    f.FailureCode = r.code;
    f.FullReviewStatus = r.full;
    f.URL = "https://app/r/1";
    EXPECT_EQ(reviewProgressMessage(f), r.want) << r.code;
  }
  // Two codes the rows leave out. "repository_context" is a prefix of the first, so this also
  // shows that codes are compared whole.
  EXPECT_EQ(failureReason("repository_context_timeout"), "repository context preparation timed out");
  EXPECT_EQ(failureReason("model_configuration"), "the analysis service is not configured");
}

TEST(CaptureFailureNotice, ClassifiedByIdentityNotByFileNamesInTheText) {
  // Same shape as the errors from scopeError: the sentinel's text, a colon and the detail, with
  // the sentinel wrapped for Is to find.
  base::Error scope = base::Error::Wrapf(ErrCaptureEditScope(), "could not capture the agent edit scope: baseline digest mismatch");
  // Wraps several errors at once, as snapshotAgentDiff does when the diff fails. One of them being
  // the scope sentinel is enough for the scope code.
  base::Error diffFailed = base::Error::Wrapf({ErrCaptureEditScope(), ErrEditDiffFailed(), base::Error::New("git died")},
                                              "could not capture the agent edit scope: edit diff generation failed: git died");
  base::Error owner = base::Error::Wrap(ErrAmbiguousOwnership(), "capture");
  base::Error link = base::Error::Wrap(sourcesnapshot::ErrSourceSymlink(), "capture \"lib\"");
  base::Error named = base::Error::New("capture \"src/symlink.c\": permission denied");
  // The file name speaks of a changing worktree, but no sentinel is wrapped, so the error gets the
  // general code.
  base::Error changedName = base::Error::New("open \"worktree changed while capturing.txt\": denied");
  struct row {
    base::Error err;
    std::string code;
  };
  for (const auto& r : std::vector<row>{{scope, "capture_edit_scope"},
                                        {diffFailed, "capture_edit_scope"},
                                        {owner, "capture_ownership"},
                                        {link, "capture_symlink"},
                                        {named, "capture_failed"},
                                        {changedName, "capture_failed"}}) {
    EXPECT_EQ(classifyCaptureFailure(r.err).code, r.code) << r.err.message();
  }
  // The scope reason is a fixed sentence followed by the whole error message, which itself begins
  // with the sentinel's text; hence the near repetition.
  EXPECT_EQ(classifyCaptureFailure(scope).reason,
            "the agent edit scope could not be captured. could not capture the agent edit scope: baseline digest mismatch");
}

// The steps share one turn record and build on each other: a marker left by an earlier call
// decides what a later one returns, so their order matters.
TEST(CaptureFailureNotice, OncePerCodeAndTurnUnderTheSessionLock) {
  testing::TempDir dir;
  std::string root = dir.path();
  std::string turnPath = watch::TurnPath(root, "s");
  watch::Turn t;
  // Must equal the session and turn passed to captureFailureNotice below, or the owner check
  // returns before anything is recorded.
  t.Owner = {"s", "t"};
  t.Prompt = "p";
  t.Next = 3;
  t.Pending = {watch::Pending{1, watch::Lead{std::string(64, 'a'), "a.c", 2, "c", "k"}, "wr_1"}};
  t.ResponseToken = "tok";
  ASSERT_TRUE(watch::Write(turnPath, t));
  base::Error failed = base::Error::New("git failed");

  std::string notice = captureFailureNotice(root, turnPath, "s", "t", failed);
  EXPECT_EQ(notice, "Velmor could not start a review because local snapshot capture failed" +
                        std::string(kCaptureFailureGuidance));
  EXPECT_TRUE(kCaptureFailureGuidance.starts_with(". "));
  // The first call left "capture-error:capture_failed" in the record, so the same failure now
  // finds its marker and stays silent.
  EXPECT_EQ(captureFailureNotice(root, turnPath, "s", "t", failed), "");
  // Another code in the same turn: once more.
  EXPECT_NE(captureFailureNotice(root, turnPath, "s", "t", ErrAmbiguousOwnership()), "");
  watch::Turn after;
  ASSERT_TRUE(watch::Read(turnPath, after));
  // Markers are appended, so they stand in the order of the calls.
  EXPECT_EQ(after.Delivered, (std::vector<std::string>{"capture-error:capture_failed", "capture-error:capture_ownership"}));
  // Everything else the hooks wrote survives the rewrite.
  after.Delivered.clear();
  // Delivered is the one field the notices change. With it emptied on both sides, the comparison
  // covers the rest of the record.
  watch::Turn before = t;
  before.Delivered.clear();
  EXPECT_EQ(after, before);

  // No notice: another turn, a cancelled or still-changing capture, a busy
  // session lock.
  EXPECT_EQ(captureFailureNotice(root, turnPath, "s", "t-other", base::Error::New("x")), "");
  // The cancellation is recognised through its wrapper, and the call returns before it takes the
  // lock or reads the record.
  EXPECT_EQ(captureFailureNotice(root, turnPath, "s", "t", base::Error::Wrap(base::ErrCanceled(), "capture")), "");
  EXPECT_EQ(captureFailureNotice(root, turnPath, "s", "t", sourcesnapshot::ErrWorktreeChanged()), "");
  // Takes the lock for the same directory and session that captureFailureNotice passes to
  // watch::Locked, and holds it through the call below.
  auto lock = publock::TryAcquire(root, "s");
  ASSERT_TRUE(lock);
  // The symlink code has no marker yet, so without the held lock this call would give a notice; an
  // earlier delivery cannot explain the empty result.
  EXPECT_EQ(captureFailureNotice(root, turnPath, "s", "t", sourcesnapshot::ErrSourceSymlink()), "");
}

// The file's text is checked as well as the values read back: a key renamed in both the writer and
// the reader would still pass the comparison of the two records.
TEST(TurnRecord, EveryFieldSurvivesAReadAndWriteWithItsKeys) {
  testing::TempDir dir;
  watch::Turn t;
  t.UnresolvedOperations = {{"tool-1", "Bash", "/w", true}, {"unidentified-x", "Edit", "/w", false}};
  t.PendingPromptUntil = base::Time::Unix(1700000000, 5);
  t.Agent = "codex";
  t.ResponseToken = "RT";
  t.ReviewContext = "ctx";
  t.ReviewContinuation = "cont";
  t.Repositories = {"/r1", "/r2"};
  t.Owner = {"s", "t"};
  t.Prompt = "<p>";
  t.Next = 2;
  t.Pending = {watch::Pending{1, watch::Lead{std::string(64, 'b'), "x.c", 4, "c", "k"}, "wr_9"}};
  t.Delivered = {"wr_9", "status:x"};
  std::string path = watch::TurnPath(dir.path(), "s");
  ASSERT_TRUE(watch::Write(path, t));
  std::string text = testing::ReadFile(path);
  for (const char* key : {"\"unresolved_operations\"", "\"tool_id\"", "\"completed\":true", "\"pending_prompt_until\"",
                          "\"agent\"", "\"response_token\"", "\"review_context\"", "\"review_continuation\"",
                          "\"repositories\"", "\"Owner\":{\"session\":\"s\",\"turn\":\"t\"}", "\"Prompt\":\"\\u003cp\\u003e\"",
                          "\"Next\":2", "\"Pending\":[{\"Number\":1,\"Lead\":{\"ID\"", "\"Delivered\":[\"wr_9\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  // Starts out empty, so a field the reader skipped would differ from t.
  watch::Turn back;
  ASSERT_TRUE(watch::Read(path, back));
  EXPECT_EQ(back, t);
  // An empty record writes the omitted keys not at all, the lists as null.
  ASSERT_TRUE(watch::Write(path, watch::Turn{}));
  // An exact comparison, so it fixes the order of the keys too. It also shows that an unset time
  // is still written, as the first day of year 1, and that the second write left nothing of the
  // full record.
  EXPECT_EQ(testing::ReadFile(path),
            R"({"pending_prompt_until":"0001-01-01T00:00:00Z","Owner":{"session":"","turn":""},"Prompt":"","Next":0,"Pending":null,"Delivered":null})");
}

}  // namespace
}  // namespace velmor::reviewloop
