/*
 * Drives the hook with Bash calls from a directory outside the checkout and checks both what it
 * prints and what the session's turn record holds. The fixture seeds that record for session s and
 * turn t1, because the coverage code ignores records of another owner. From there the tests follow
 * an entry through recording, settlement and the reminder, and end with the cases in which nothing
 * may be stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "hooks/hook_event.h"
#include "hooks/hook_fixture.h"
#include "publock/publock.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

struct CoverageFixture : HookFixture {
  testing::TempDir outside;
  // Without this record there would be no owner to match and no list to add to, since no prompt
  // event runs in these tests.
  CoverageFixture() {
    watch::Turn t;
    t.Owner = {"s", "t1"};
    t.Next = 1;
    EXPECT_TRUE(watch::Write(watch::TurnPath(dir, "s"), t));
  }
  // The command removes files, so it counts as potentially mutating; the "ls" used further down
  // does not.
  base::JSON Call(std::string_view event, std::string_view id, const std::string& cwd) {
    return HookFixture::Tool(event, "s", "Bash", id, cwd, HookFixture::Bash("rm -rf build"));
  }
  std::string Notice() { return unresolvedCoverageNotice(base::Context::Background(), dir, watch::TurnPath(dir, "s"), "s", "t1"); }
};

TEST(UnattributedOperations, RecordedOnceWithTheirNotice) {
  CoverageFixture f;
  std::string out = f.Run(f.Call("PreToolUse", "", f.outside.path()));
  // The output is JSON, so the quote that opens the tool ID appears as a backslash and a quote,
  // hence the triple backslash here.
  EXPECT_NE(out.find("Velmor could not attribute tool \\\"unidentified-"), std::string::npos) << out;
  EXPECT_NE(out.find("\"hookEventName\":\"PreToolUse\""), std::string::npos) << out;
  auto list = f.Turn("s").UnresolvedOperations;
  ASSERT_EQ(list.size(), 1u);
  // 13 characters of prefix and 64 of digest make 77.
  EXPECT_EQ(list[0].ToolID.size(), std::string("unidentified-").size() + 64);
  // No later event can name a call that came without an ID, so its entry is completed from the
  // beginning.
  EXPECT_TRUE(list[0].Completed);
  EXPECT_EQ(list[0].Directory, f.outside.path());
  // The same call again: the same id, no second entry, nothing said.
  EXPECT_EQ(f.Run(f.Call("PreToolUse", "", f.outside.path())), "{}\n");
  EXPECT_EQ(f.Turn("s").UnresolvedOperations.size(), 1u);
  // A read-only call is not recorded.
  EXPECT_EQ(f.Run(HookFixture::Tool("PreToolUse", "s", "Bash", "r", f.outside.path(), HookFixture::Bash("ls"))),
            "{}\n");
  EXPECT_EQ(f.Turn("s").UnresolvedOperations.size(), 1u);
}

TEST(UnattributedOperations, SettledByLaterEventsOfTheCall) {
  CoverageFixture f;
  f.Run(f.Call("PreToolUse", "u1", f.outside.path()));
  f.Run(f.Call("PreToolUse", "u2", f.outside.path()));
  ASSERT_EQ(f.Turn("s").UnresolvedOperations.size(), 2u);
  EXPECT_FALSE(f.Turn("s").UnresolvedOperations[0].Completed);
  // u1 now resolves to the checkout.
  std::string out = f.Run(f.Call("PreToolUse", "u1", f.root));
  // The call has the same ID but now runs in the checkout, so its open entry is dropped and the
  // earlier warning withdrawn.
  EXPECT_NE(out.find("Velmor recovered repository attribution and the pre-edit capture for tool \\\"u1\\\"."),
            std::string::npos)
      << out;
  // Only u2 is left, which is why index 0 means u2 from here on.
  ASSERT_EQ(f.Turn("s").UnresolvedOperations.size(), 1u);
  // u2 completes where it was.
  f.Run(f.Call("PostToolUse", "u2", f.outside.path()));
  EXPECT_TRUE(f.Turn("s").UnresolvedOperations[0].Completed);
}

TEST(UnattributedOperations, NoticesQuoteTheToolIDAsEverywhereElse) {
  CoverageFixture f;
  // A printable letter stays, a bidirectional override is escaped.
  std::string out = f.Run(f.Call("PreToolUse", "u\u00e9\u202e1", f.outside.path()));
  // Decoding first removes the JSON layer of escapes, leaving just those that the quoting of the
  // ID added.
  auto decoded = base::Parse(out);
  ASSERT_TRUE(decoded) << out;
  std::string text = (*decoded)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  // The accented letter is expected as itself, the override as the six visible characters of its
  // escape.
  EXPECT_NE(text.find("could not attribute tool \"u\u00e9\\u202e1\" (Bash)"), std::string::npos) << text;
}

TEST(UnattributedOperations, CoverageNoticeOncePerList) {
  CoverageFixture f;
  f.Run(f.Call("PreToolUse", "u1", f.outside.path()));
  f.Run(f.Call("PreToolUse", "u2", f.outside.path()));
  std::string first = f.Notice();
  EXPECT_NE(first.find("operations: tool \"u1\" (Bash) from \"" + f.outside.path() + "\"; tool \"u2\" (Bash)"),
            std::string::npos)
      << first;
  // The list is unchanged, so its key is already among the delivered ones.
  EXPECT_EQ(f.Notice(), "");
  f.Run(f.Call("PreToolUse", "u3", f.outside.path()));
  EXPECT_NE(f.Notice().find("tool \"u3\""), std::string::npos);
  // One key for the list of u1 and u2, another for the list with u3.
  EXPECT_EQ(f.Turn("s").Delivered.size(), 2u);
}

TEST(UnattributedOperations, BusySessionLockAndOtherTurns) {
  CoverageFixture f;
  {
    // Holding the session's lock makes the recording give up after its one-second wait, so this
    // test takes at least that long. The hook must still answer, with an empty object.
    auto lock = publock::TryAcquire(f.dir, "s");
    ASSERT_TRUE(lock);
    EXPECT_EQ(f.Run(f.Call("PreToolUse", "u1", f.outside.path())), "{}\n");
    (void)lock->Close();
  }
  EXPECT_TRUE(f.Turn("s").UnresolvedOperations.empty());
  // An event of another turn leaves the record alone.
  base::JSON other = f.Call("PreToolUse", "u1", f.outside.path());
  // The stored record belongs to t1, so the owner check fails and neither an entry nor a message
  // results.
  other["turn_id"] = "t0";
  EXPECT_EQ(f.Run(other), "{}\n");
  EXPECT_TRUE(f.Turn("s").UnresolvedOperations.empty());
}

}  // namespace
}  // namespace velmor::hooks
