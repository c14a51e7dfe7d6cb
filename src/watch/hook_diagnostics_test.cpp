/*
 * Checks the files that recordHookDiagnostic leaves and that pruneHookHistory removes. Records are
 * written through the public functions into a temporary directory, then read back as decoded
 * records or as raw bytes where the exact text matters.
 */
#include "watch/hook_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "support/tempdir.h"
#include "watch/hook_diagnostics_json.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace {

TEST(HookDiagnostics, LatestPerEventAndAHistoryOf128) {
  testing::TempDir dir;
  // One call more than the history holds: entry 0 drops out and 1 to 128 remain.
  for (int i = 0; i < 129; ++i) {
    hookDiagnostic d;
    d.At = base::Time::Unix(1'800'000'000 + i);
    d.Event = i % 2 ? "PreToolUse" : "PostToolUse";
    d.ToolID = std::to_string(i);
    recordHookDiagnostic(dir.path(), "s", d);
  }
  std::vector<hookDiagnostic> history;
  ASSERT_TRUE(Read(hookHistoryPath(dir.path(), "s"), history));
  ASSERT_EQ(history.size(), 128u);
  EXPECT_EQ(history.front().ToolID, "1");
  EXPECT_EQ(history.back().ToolID, "128");
  hookDiagnostic last;
  ASSERT_TRUE(Read(hookDiagnosticPath(dir.path(), "s", "PreToolUse"), last));
  // Odd numbers are PreToolUse, so its latest is 127, while 128 went to PostToolUse.
  EXPECT_EQ(last.ToolID, "127");
  // Two event kinds in one session leave two files, however many calls were made.
  EXPECT_EQ(hookDiagnostics(dir.path()).size(), 2u);
}

// Entries are carried over as the text they were written as; what
// surrounds them is rewritten in one form.
TEST(HookDiagnostics, HistoryEntriesCarriedOverAsWritten) {
  struct historyCase {
    std::string written;
    std::string carried;  // the new history up to the appended entry
  };
  // White space inside an element survives and that between elements goes. Text that is not a
  // complete array, such as "[1,]", loses all its old entries, and the history starts again with
  // the new one.
  const historyCase cases[] = {
      {"[1]", "[1,"},
      {"[ {\"a\": 1} ,\n\t\"x\" , [2, 3] ]", "[{\"a\": 1},\"x\",[2, 3],"},
      {"[]", "["},
      {"not json", "["},
      {"[1,]", "["},
  };
  for (const historyCase& c : cases) {
    testing::TempDir dir;
    const std::string path = hookHistoryPath(dir.path(), "s");
    ASSERT_TRUE(WriteBytes(path, c.written));
    hookDiagnostic d;
    d.Event = "Stop";
    recordHookDiagnostic(dir.path(), "s", d);
    auto got = ReadBytes(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.carried + Encode(d) + "]") << c.written;
  }
}

TEST(HookDiagnostics, HistoriesUntouchedForAWeekGo) {
  testing::TempDir dir;
  const base::Time now = base::Time::Unix(1'800'000'000);
  auto history = [&](std::string session, std::chrono::hours age) {
    recordHookDiagnostic(dir.path(), session, hookDiagnostic{});
    const std::string path = hookHistoryPath(dir.path(), session);
    // Pruning goes by the file's modification time, not by the At of its entries, so the test sets
    // that time back.
    const auto at = now.Add(-age).UnixSeconds();
    struct timeval times[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  };
  std::string old = history("old", std::chrono::hours(24 * 8));
  std::string recent = history("recent", std::chrono::hours(24 * 6));
  // With a cutoff seven days back, the file of eight days goes and the one of six stays.
  pruneHookHistory(dir.path(), now.Add(-std::chrono::hours(24 * 7)));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(recent));
}

}  // namespace
}  // namespace velmor::watch
