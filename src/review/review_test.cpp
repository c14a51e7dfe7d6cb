/*
 * Checks the diff scan from section splitting to the printed summary, then path decoding on its
 * own, then the two text filters. Expected values are written out by hand, so a change in counting
 * or escaping rules shows up as a plain mismatch.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "review/diffstats.h"
#include "review/text.h"

namespace velmor::review {
namespace {

TEST(DiffStatsTest, Sections) {
  const std::string diff =
      "preamble\n"
      "diff --git a/dir with space/f.txt b/dir with space/f.txt\n"
      "--- a/dir with space/f.txt\t\n"
      "+++ b/dir with space/f.txt\t\n"
      "@@ -1,2 +1,2 @@\n"
      " context\n"
      "--- old line starting with dashes\n"
      "+new\n"
      "+\n"
      "\\ No newline at end of file\n"
      "@@ -9 +9 @@\n"
      "-x\n"
      "diff --git a/old.txt b/new.txt\n"
      "similarity index 90%\n"
      "--- a/old.txt\n"
      "+++ b/new.txt\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\r\n"
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
      "Binary files a/caf\\303\\251.txt and b/caf\\303\\251.txt differ\n";
  // In the first file "--- old line starting with dashes" lies inside a hunk and counts as a
  // deletion. With "-x" that makes two, beside the additions "+new" and the bare "+"; the
  // backslash line counts as nothing.
  auto files = reviewDiffFiles(diff);
  const std::vector<reviewFileDiff> want = {
      {"dir with space/f.txt", 2, 2, 2, false},
      {"new.txt", 0, 0, 0, false},
      {"gone.txt", 0, 1, 1, false},
      {"caf\xc3\xa9.txt", 0, 0, 0, true},
  };
  EXPECT_EQ(files, want);
  // Deletions are 2 + 0 + 1 + 0 = 3 and hunks 2 + 0 + 1 + 0 = 3.
  EXPECT_EQ(summarizeReviewDiff(diff), (reviewDiffStats{4, 2, 3, 3}));
  EXPECT_EQ(base::Write(base::EncodeValue(summarizeReviewDiff(diff))), R"({"files":4,"additions":2,"deletions":3,"hunks":3})");
}

TEST(DiffStatsTest, TextForm) {
  EXPECT_EQ(FormatDiffStats(summarizeReviewDiff("")), "Diff: 0 files, +0/-0 lines, 0 hunks");
  EXPECT_EQ(FormatDiffStats(summarizeReviewDiff("no header\n+x\n")), "Diff: 0 files, +0/-0 lines, 0 hunks");
  EXPECT_EQ(FormatDiffStats(summarizeReviewDiff("diff --git a/x b/x\n@@ -0,0 +1 @@\n+a\n")),
            "Diff: 1 file, +1/-0 lines, 1 hunk");
}

TEST(DiffStatsTest, FilePath) {
  EXPECT_EQ(diffFilePath("b/name with space.txt\t"), "name with space.txt");
  EXPECT_EQ(diffFilePath("\"a/caf\\303\\251.txt\""), "caf\xc3\xa9.txt");
  EXPECT_EQ(diffFilePath("\"a/tab\\there\""), "tab\there");
  EXPECT_EQ(diffFilePath("\"broken"), "\"broken");
  // 9 is no octal digit, so unquoting fails and the text comes back whole; its "a/" stays because
  // a quote precedes it.
  EXPECT_EQ(diffFilePath("\"a/bad\\9\""), "\"a/bad\\9\"");
  EXPECT_EQ(diffFilePath("/dev/null"), "/dev/null");
  EXPECT_EQ(diffFilePath("c/x"), "c/x");
}

TEST(ReviewTextTest, Filters) {
  EXPECT_EQ(reviewText("a\x1b[2Jb\tc\nd\r\x7f\xc2\x9b" "e"), "a[2Jb\tc\nde");
  EXPECT_EQ(reviewText("ok \xff\xfe é"), "ok \xef\xbf\xbd\xef\xbf\xbd é");
  // U+2028 separates words here just as a space does.
  EXPECT_EQ(reviewLine("  one\n two\t\tthree\xe2\x80\xa8" "four  "), "one two three four");
  EXPECT_EQ(reviewLine("\x1b]8;;x\x07link"), "]8;;xlink");
}

}  // namespace
}  // namespace velmor::review
