// What the task commands accept on standard input, at its bounds.
#include "cmd/task/task_input.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmor::cmd {
namespace {

// The rows separate the two limits, so a change to how either is counted shows up here. 4000
// two-byte code points are 8000 bytes and pass, which proves that code points are counted and not
// bytes.
TEST(TaskSummaryTest, BoundsAreBytesAndCodePointsOfNonBlankText) {
  const std::string twoBytes = "\xC3\xA9";           // é
  const std::string fourBytes = "\xF0\x9F\x98\x80";  // an emoji
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The first row sits on both limits at once, since 4000 times 4 bytes is 16000. The 4001 plain
  // letters are far below the byte limit, so only the code point limit can refuse them.
  const std::vector<Case> cases = {
      {"16000 bytes, 4000 code points", times(fourBytes, 4000), true},
      {"4000 two-byte code points", times(twoBytes, 4000), true},
      {"16001 bytes", times(fourBytes, 4000) + "a", false},
      {"4001 code points", std::string(4001, 'a'), false},
      {"white space only", " \n\t ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    auto got = readTaskSummary(in);
    ASSERT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, c.text);  // stored as read, not trimmed
    } else {
      EXPECT_EQ(got.error().message(), "provide a task summary of at most 4000 characters");
    }
  }
}

// A null agreement must decode to an empty optional, distinct from false. The trailing newline,
// tab and space check that white space after the array is accepted.
TEST(ManagedResponsesTest, DecodesOneArrayAndKeepsNullAgreement) {
  std::istringstream in(std::string(R"([{"lead_id":"x","status":"deferred","agrees":null,"reason":"later"},)") +
                        R"({"lead_id":"y","status":"fixed","agrees":true,"reason":"done","sent":true}])" + "\n\t ");
  auto got = decodeManagedResponses(in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FALSE((*got)[0].agrees.has_value());
  EXPECT_EQ((*got)[1].agrees, true);
  EXPECT_EQ((*got)[1].reason, "done");
}

}  // namespace
}  // namespace velmor::cmd
