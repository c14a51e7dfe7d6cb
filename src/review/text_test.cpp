#include "review/text.h"

#include <gtest/gtest.h>

namespace velmor::review {
namespace {

TEST(ReviewText, DropsControlCharactersAndMendsInvalidUTF8) {
  struct Case {
    std::string in, text, line;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\x1b]0;PWNED\x07\x1b[2J\x1b[HEve", "]0;PWNED[2J[HEve", "]0;PWNED[2J[HEve"},
      {"a\tb\nc\r\n", "a\tb\nc\n", "a b c"},
      // C1 controls (CSI as one code point) and DEL go; other text stays.
      {"x\xc2\x9b" "31my\x7f z\xc2\xa0w", "x31my z\xc2\xa0w", "x31my z w"},
      {"bad\xff\xfe!", "bad\xef\xbf\xbd\xef\xbf\xbd!", "bad\xef\xbf\xbd\xef\xbf\xbd!"},
      {std::string("nul\0byte", 8), "nulbyte", "nulbyte"},
      {"  \t spaced   out \n", "  \t spaced   out \n", "spaced out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reviewText(c.in), c.text);
    EXPECT_EQ(reviewLine(c.in), c.line);
  }
}

}  // namespace
}  // namespace velmor::review
