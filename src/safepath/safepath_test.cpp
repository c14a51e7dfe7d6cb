/*
 * Checks which components are accepted, which are refused and with what exact message, for single
 * components and for a joined path.
 */
#include "safepath/safepath.h"

#include <gtest/gtest.h>

namespace velmor::safepath {
namespace {

// The bad component stands in the middle, so the error must name it and not its accepted
// neighbours.
TEST(SafepathRelative, JoinsAcceptedComponents) {
  auto r = Relative({"a", "b", "index.js"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "a/b/index.js");
  auto bad = Relative({"a", "..", "b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsafe path component \"..\"");
}

TEST(SafepathComponent, Table) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  // The NUL case states its length, 3, because a plain literal would end after "a". The accepted
  // names at the end lie just outside a rule, such as "..x" and "com0".
  const Case cases[] = {
      {"", "unsafe path component \"\""},
      {".", "unsafe path component \".\""},
      {"a:b", "unsafe path component \"a:b\""},
      {"a\\b", "unsafe path component \"a\\\\b\""},
      {"a/b", "unsafe path component \"a/b\""},
      {std::string("a\0b", 3), "unsafe path component \"a\\x00b\""},
      {"con", "unsafe portable path component \"con\""},
      {"Con.txt", "unsafe portable path component \"Con.txt\""},
      {"lpt9.tar.gz", "unsafe portable path component \"lpt9.tar.gz\""},
      {"nul", "unsafe portable path component \"nul\""},
      {"name.", "unsafe portable path component \"name.\""},
      {"name ", "unsafe portable path component \"name \""},
      {"console", ""},
      {"com0", ""},
      {" lead", ""},
      {"..x", ""},
      {"ünïcode", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateComponent(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else {
      // ASSERT stops here on a wrong acceptance, before the error is read.
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace velmor::safepath
