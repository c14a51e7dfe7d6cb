#include "cmd/watch/runtime_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"

namespace velmor::cmd {
namespace {

TEST(RuntimeDispatchTest, WhichReleasesSeeAnEvent) {
  testing::TempDir dir;
  const std::string held = dir / "held";  // its turn record holds s1/t1 with a repository
  const std::string bare = dir / "bare";  // its turn record holds s1/t1 without one
  const std::string none = dir / "none";  // no turn record
  watch::Turn turn;
  turn.Owner = {.Session = "s1", .Turn = "t1"};
  ASSERT_TRUE(watch::Write(watch::TurnPath(bare, "s1"), turn));
  turn.Repositories = {"/repo"};
  ASSERT_TRUE(watch::Write(watch::TurnPath(held, "s1"), turn));

  struct Case {
    std::string name, state, version, event, turn;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"a prompt reaches every release", none, "2026.1.1.1", "UserPromptSubmit", "t9", true},
      {"the pinned release sees everything", none, "2026.1.1.2", "PreToolUse", "t9", true},
      {"another release, its turn", held, "2026.1.1.1", "PreToolUse", "t1", true},
      {"another release, an event without a turn", held, "2026.1.1.1", "Stop", "", true},
      {"another release, another turn", held, "2026.1.1.1", "PreToolUse", "t2", false},
      {"another release, a turn without repositories", bare, "2026.1.1.1", "PreToolUse", "t1", false},
      {"another release without a turn record", none, "2026.1.1.1", "PreToolUse", "t1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks::HookInput event{.Session = "s1", .Turn = c.turn, .Event = c.event};
    EXPECT_EQ(hookRuntimeSelected(c.state, c.version, "2026.1.1.2", event), c.selected);
  }
  // A record of another session under this session's name is not its.
  turn.Owner.Session = "s2";
  ASSERT_TRUE(watch::Write(watch::TurnPath(held, "s1"), turn));
  EXPECT_FALSE(hookRuntimeSelected(held, "2026.1.1.1", "2026.1.1.2",
                                   hooks::HookInput{.Session = "s1", .Turn = "t1", .Event = "PreToolUse"}));
}

}  // namespace
}  // namespace velmor::cmd
