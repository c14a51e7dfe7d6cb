#include "base/text_filter.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// One input through each form the callers use: multi-line text for a
// terminal, one log line, and a blanked cell that keeps invalid bytes.
TEST(FilterControls, EachFormHandlesControlsFormatsAndInvalidBytes) {
  const ControlFilter text{.keep_newline_and_tab = true, .replace_invalid = true};
  const ControlFilter line{.replace_invalid = true};
  const ControlFilter cell{.blank = true, .replace_invalid = false};
  struct Case {
    std::string in, text, line, cell;
    bool has;
  };
  const Case cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9", false},
      {"a\tb\nc\r", "a\tb\nc", "abc", "a b c ", true},
      {"\x1b[2Jx\x7f\xc2\x9by", "[2Jxy", "[2Jxy", " [2Jx  y", true},
      {"bad\xff!", "bad\xef\xbf\xbd!", "bad\xef\xbf\xbd!", "bad\xff!", false},
      // A U+FFFD that was sent as such is text, whatever the form.
      {"r\xef\xbf\xbd", "r\xef\xbf\xbd", "r\xef\xbf\xbd", "r\xef\xbf\xbd", false},
      {std::string("nul\0", 4), "nul", "nul", "nul ", true},
      // Bidi overrides and isolates, zero-width characters, the BOM.
      {"x\u202Ey\u2066z\u200B\uFEFF", "xyz", "xyz", "x y z  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FilterControls(c.in, text), c.text);
    EXPECT_EQ(FilterControls(c.in, line), c.line);
    EXPECT_EQ(FilterControls(c.in, cell), c.cell);
    EXPECT_EQ(HasControlOrFormat(c.in), c.has);
  }
}

}  // namespace
}  // namespace velmor::base
