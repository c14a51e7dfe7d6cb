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
      // Format controls reorder or hide what a reader sees: bidi embeddings,
      // overrides, isolates and marks, zero-width characters, the BOM.
      {"https://good.test/\u202Etset.live\u202C", "https://good.test/tset.live", "https://good.test/tset.live"},
      {"\u2066a\u2069\u2067b\u2068c\u202A\u202B\u202D\u200E\u200F\u061C", "abc", "abc"},
      {"zero\u200Bwidth\u2060\uFEFF\u00AD\U000E0041 \u200D", "zerowidth ", "zerowidth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reviewText(c.in), c.text);
    EXPECT_EQ(reviewLine(c.in), c.line);
  }
}

}  // namespace
}  // namespace velmor::review
