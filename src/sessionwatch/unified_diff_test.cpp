/*
 * Checks Diff against exact expected text and specific errors, on manifests built from literal
 * files. Make turns two file lists into a manifest that holds all its contents in memory; the
 * table test compares whole diffs, and the other tests cover the size limits, an ended context, a
 * content that is gone, and contents that come from a store. The tests share no state, so they can
 * run in any order.
 */
#include "sessionwatch/unified_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/diff.h"
#include "sourcesnapshot/stored_contents_fixture.h"

namespace velmor::sessionwatch {
namespace unified_diff_test {

struct File {
  std::string path, content, mode = "100644";
};

// Entries stay in the order given, even when paths are out of order, so a case can show that Diff
// sorts them itself: one lists b, c, a-z and expects a-z first.
sourcesnapshot::Manifest Make(const std::vector<File>& base, const std::vector<File>& target) {
  sourcesnapshot::Manifest m;
  m.Version = 1;
  for (auto [files, side] : {std::pair{&base, &m.Base}, std::pair{&target, &m.Target}}) {
    for (const auto& f : *files) {
      std::string h = sourcesnapshot::Digest(f.content);
      side->push_back({f.path, h, f.mode});
      m.Blobs[h] = f.content;
    }
  }
  return m;
}

struct Case {
  const char* name;
  std::vector<File> base, target;
  std::string want;
};

// Names, headers and hunks, the whole text of each diff.
TEST(UnifiedDiff, NamesHeadersAndHunks) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  // In the insertion case the change sits before the first old line, so there is no leading
  // context and the ranges are 1,3 and 1,4: three context lines, plus the added one on the new
  // side.
  const std::vector<Case> cases = {
      {"plain change",
       {{"x.txt", "a\nb\nc\n"}},
       {{"x.txt", "a\nB\nc\n"}},
       "diff --git a/x.txt b/x.txt\n--- a/x.txt\n+++ b/x.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"a space quotes every name",
       {{"dir/my file", "a\n"}},
       {{"dir/my file", "b\n"}},
       "diff --git \"a/dir/my file\" \"b/dir/my file\"\n--- \"a/dir/my file\"\n+++ \"b/dir/my file\"\n"
       "@@ -1 +1 @@\n-a\n+b\n"},
      {"tab, quote and backslash escaped; other characters kept once quoted",
       {},
       {{"t\tq\"b\\\x01\xc3\xa9\xc2\xa0", "x\n"}},
       "diff --git \"a/t\\tq\\\"b\\\\\\x01\xc3\xa9\\u00a0\" \"b/t\\tq\\\"b\\\\\\x01\xc3\xa9\\u00a0\"\n"
       "new file mode 100644\n--- /dev/null\n+++ \"b/t\\tq\\\"b\\\\\\x01\xc3\xa9\\u00a0\"\n@@ -0,0 +1 @@\n+x\n"},
      {"line feed and carriage return escaped",
       {{"n\nr\r", "x\n"}},
       {},
       "diff --git \"a/n\\nr\\r\" \"b/n\\nr\\r\"\ndeleted file mode 100644\n--- \"a/n\\nr\\r\"\n+++ /dev/null\n"
       "@@ -1 +0,0 @@\n-x\n"},
      {"invalid UTF-8 in a quoted name as bytes",
       {},
       {{"\xff x", ""}},
       "diff --git \"a/\\xff x\" \"b/\\xff x\"\nnew file mode 100644\n"},
      {"without a trigger a name is written as it is",
       {},
       {{"\x01\xc3\xa9\xc2\xa0", ""}},
       "diff --git a/\x01\xc3\xa9\xc2\xa0 b/\x01\xc3\xa9\xc2\xa0\nnew file mode 100644\n"},
      {"added empty file", {}, {{"e", ""}}, "diff --git a/e b/e\nnew file mode 100644\n"},
      {"deleted empty file", {{"e", ""}}, {}, "diff --git a/e b/e\ndeleted file mode 100644\n"},
      {"mode change only",
       {{"run.sh", "x\n"}},
       {{"run.sh", "x\n", "100755"}},
       "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n"},
      {"mode and content change",
       {{"run.sh", "x\n", "100755"}},
       {{"run.sh", "y\n"}},
       "diff --git a/run.sh b/run.sh\nold mode 100755\nnew mode 100644\n--- a/run.sh\n+++ b/run.sh\n"
       "@@ -1 +1 @@\n-x\n+y\n"},
      {"binary added, a/ and b/ names",
       {},
       {{"img.png", std::string("\x89PNG\0\1", 6)}},
       "diff --git a/img.png b/img.png\nnew file mode 100644\nBinary files a/img.png and b/img.png differ\n"},
      {"binary on the old side only",
       {{"f", std::string("a\0b", 3)}},
       {{"f", "text\n"}},
       "diff --git a/f b/f\nBinary files a/f and b/f differ\n"},
      {"last line loses its newline",
       {{"f", "a\nb\n"}},
       {{"f", "a\nb"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"unchanged last line without newline is context",
       {{"f", "a\nb"}},
       {{"f", "A\nb"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
      {"emptied file on both sides: empty new range",
       {{"f", "a\n"}},
       {{"f", ""}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n"},
      {"CRLF lines kept whole",
       {{"f", "a\r\nb\r\n"}},
       {{"f", "a\r\nb\n"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+b\n"},
      {"insertion at the start: context after it only",
       {{"f", ten}},
       {{"f", "0\n" + ten}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n"},
      {"changes 6 lines apart share a hunk",
       {{"f", ten}},
       {{"f", "1\nX\n3\n4\n5\n6\n7\n8\nY\n10\n"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,10 +1,10 @@\n 1\n-2\n+X\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+Y\n 10\n"},
      {"changes 7 lines apart get two hunks",
       {{"f", ten + "11\n"}},
       {{"f", "1\nX\n3\n4\n5\n6\n7\n8\n9\nY\n11\n"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -7,5 +7,5 @@\n 7\n"
       " 8\n 9\n-10\n+Y\n 11\n"},
      {"paths in byte order across both sides, equal files left out",
       {{"b", "same\n"}, {"c", "old\n"}, {"a-z", "gone\n"}},
       {{"a.z", "new\n"}, {"b", "same\n"}, {"c", "old\n", "100755"}},
       "diff --git a/a-z b/a-z\ndeleted file mode 100644\n--- a/a-z\n+++ /dev/null\n@@ -1 +0,0 @@\n-gone\n"
       "diff --git a/a.z b/a.z\nnew file mode 100644\n--- /dev/null\n+++ b/a.z\n@@ -0,0 +1 @@\n+new\n"
       "diff --git a/c b/c\nold mode 100644\nnew mode 100755\n"},
      {"runs of changes slide past equal lines into one block",
       {{"f", "\n\nb\nb\n\na\nb\n"}},
       {{"f", "}\n}\nx\n\na\nb\nb\n"}},
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,7 +1,7 @@\n-\n-\n-b\n-b\n+}\n+}\n+x\n \n a\n b\n+b\n"},
      {"equal sides", {{"a", "x\n"}}, {{"a", "x\n"}}, ""},
  };
  for (const auto& c : cases) {
    auto got = Diff(base::Context::Background(), Make(c.base, c.target));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UnifiedDiff, Limits) {
  // 9 MiB is under kDiffFileBytes by itself, but the limit is on both sides together: 18 MiB and
  // one byte against 16 MiB.
  const std::string nine(9 << 20, 'x');
  auto big = Diff(base::Context::Background(), Make({{"f", nine}}, {{"f", nine + "y"}}));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrDiffFileLimits()));
  EXPECT_EQ(big.error().message(), "changed file exceeds in-memory diff limits");

  // 200000 line feeds together pass, one more does not.
  const std::string lines(100000, '\n');
  // The added x brings no line feed, so the sum is 100000 + 100000, exactly kDiffFileLineFeeds;
  // the limit refuses only what is above it.
  EXPECT_TRUE(Diff(base::Context::Background(), Make({{"f", lines}}, {{"f", lines + "x"}})));
  auto many = Diff(base::Context::Background(), Make({{"f", lines}}, {{"f", lines + "\n"}}));
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Is(ErrDiffFileLimits()));

  // A binary file is not read for lines, whatever its size.
  auto binary = Diff(base::Context::Background(), Make({}, {{"f", std::string(17 << 20, '\0')}}));
  // 17 MiB is over kDiffFileBytes, so success here depends on the NUL test coming before the size
  // test in Diff.
  ASSERT_TRUE(binary) << binary.error().message();

  // Three added files of 6 MiB each pass the per-file limits, not the
  // bound of the whole text.
  const std::string six(6 << 20, 'z');
  // The last digit gives each file its own content and blob. With one side absent, a file counts 6
  // MiB and one byte against the per-file limit, so the failure comes from the check on the whole
  // text.
  auto total = Diff(base::Context::Background(), Make({}, {{"a", six + "1"}, {"b", six + "2"}, {"c", six + "3"}}));
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().Is(git::ErrDiffTooLarge()));
}

TEST(UnifiedDiff, EndedContextAndMissingContent) {
  // Cancelled before the call: the manifest has no store to read from, so the check at the top of
  // Diff's loop is what reports it.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto ended = Diff(ctx, Make({{"f", "a\n"}}, {{"f", "b\n"}}));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::ErrCanceled()));

  auto m = Make({{"f", "a\n"}}, {{"f", "b\n"}});
  // The entry still names its hash, but neither Blobs nor a store has it. The old content is found
  // first, so the error comes from the new side.
  m.Blobs.erase(m.Target[0].Hash);
  auto missing = Diff(base::Context::Background(), m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "snapshot lacks the content of \"f\"");
}

// Stored contents are read for the files that differ alone, and diff as
// held ones do.
TEST(UnifiedDiff, StoredContents) {
  auto held = Make({{"same", "s\n"}, {"x", "a\nb\n"}}, {{"same", "s\n"}, {"x", "a\nc\n"}, {"y", "new\n"}});
  auto want = Diff(base::Context::Background(), held);
  ASSERT_TRUE(want);
  auto stored = held;
  auto store = std::make_shared<sourcesnapshot::stored_contents_fixture::storedContents>();
  // Moves every target content out of Blobs, which also takes same away from the base side, as
  // both share a hash. Only the old content of x stays held.
  for (const auto& e : stored.Target) {
    store->contents[e.Hash] = stored.Blobs[e.Hash];
    stored.Blobs.erase(e.Hash);
  }
  stored.Stored = store;
  auto got = Diff(base::Context::Background(), stored);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, *want);
  // Positions 1 and 2 are x and y, as Make keeps the order. Neither same, whose hashes match, nor
  // the old x, which is still in Blobs, may be asked for.
  std::vector<std::string> differing = {held.Target[1].Hash, held.Target[2].Hash};
  // readStored sorts the hashes before it asks, so the expected list is sorted to match.
  std::sort(differing.begin(), differing.end());
  EXPECT_EQ(store->asked, differing);
}

}  // namespace unified_diff_test
}  // namespace velmor::sessionwatch
