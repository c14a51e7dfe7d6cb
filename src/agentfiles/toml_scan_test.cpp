/*
 * Tests the TOML scanner, the decoder and the string renderer. The scan helper turns the reported
 * spans into strings cut from the input, so tests compare exact bytes and not offsets. Rendered
 * strings are looked up again to show that they decode to the text they came from, and malformed
 * texts go through the decoder to show that it reports the place as the scanner does. The tests
 * share no state.
 */
#include "agentfiles/toml_scan.h"

#include <gtest/gtest.h>

#include "agentfiles/toml_decode.h"
#include "base/json.h"
#include "agentfiles/toml_string.h"

namespace velmor::agentfiles {
namespace toml_scan_test {

// One expression as the scanner reports it: what its key decodes to and
// the exact bytes of its key, value and line.
struct Seen {
  TomlExprKind kind;
  std::string key;
  // JoinTomlKey drops the quoting, so 'quoted.key' and a dotted quoted.key give the same key; this
  // text tells them apart.
  std::string keyText;
  std::string value;
  TomlValueKind valueKind;
  std::string line;
};

// A failed scan marks the test as failed and gives an empty list, because gtest's fatal ASSERT
// macros cannot be used in a function that returns a value. The caller checks the size before it
// indexes.
std::vector<Seen> scan(std::string_view text) {
  auto all = ScanTomlAll(text);
  EXPECT_TRUE(all) << all.error().message();
  std::vector<Seen> out;
  if (!all) return out;
  for (const auto& e : *all) {
    // Spans are half-open, so the length is end minus begin; the empty value span of a header
    // gives an empty string.
    auto cut = [&](TomlSpan s) { return std::string(text.substr(s.begin, s.end - s.begin)); };
    out.push_back({e.kind, JoinTomlKey(e.key), cut(e.key_span), cut(e.value_span), e.value_kind, cut(e.line)});
  }
  return out;
}

// The document hides brackets, braces and # inside strings and puts a comment, a line break and a
// trailing comma into an array. The byte order mark and the leading comment line yield no
// expression, so ten are expected.
TEST(TomlScan, ReportsKeysAndExactValueBytes) {
  const std::string doc =
      "\xEF\xBB\xBF# leading comment\r\n"
      "model = \"o3\" # trailing\r\n"
      "auto_review.extra_policy = '''\nfirst\n'''\n"
      "  [ auto_review . \"odd key\" ]  # header comment\n"
      "when = 1979-05-27 07:32:00Z\n"
      "list = [ 1, # one\n  \"]\", [2, 3], ]\n"
      "inline = { a = \"}\", b.c = [1] }\n"
      "esc = \"tab\\t\\u00e9 \\\"q\\\" # not a comment\"\n"
      "ml = \"\"\"a \\\"\"\" b\"\"\"\"\"\n"
      "[[hooks.PreToolUse]]\n"
      "'quoted.key' = 'lit'";
  std::vector<Seen> seen = scan(doc);
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].key, "model");
  EXPECT_EQ(seen[0].value, "\"o3\"");
  EXPECT_EQ(seen[0].valueKind, TomlValueKind::kBasicString);
  EXPECT_EQ(seen[0].line, "model = \"o3\" # trailing\r\n");

  EXPECT_EQ(seen[1].key, "auto_review.extra_policy");
  EXPECT_EQ(seen[1].value, "'''\nfirst\n'''");
  EXPECT_EQ(seen[1].valueKind, TomlValueKind::kMultiLineLiteralString);

  EXPECT_EQ(seen[2].kind, TomlExprKind::kTable);
  EXPECT_EQ(seen[2].key, "auto_review.odd key");
  EXPECT_EQ(seen[2].keyText, "auto_review . \"odd key\"");
  // The two blanks of indentation stay outside the span, which begins at the bracket.
  EXPECT_EQ(seen[2].line, "[ auto_review . \"odd key\" ]  # header comment\n");

  EXPECT_EQ(seen[3].value, "1979-05-27 07:32:00Z");
  EXPECT_EQ(seen[3].valueKind, TomlValueKind::kScalar);
  EXPECT_EQ(seen[4].value, "[ 1, # one\n  \"]\", [2, 3], ]");
  EXPECT_EQ(seen[4].valueKind, TomlValueKind::kArray);
  EXPECT_EQ(seen[5].value, "{ a = \"}\", b.c = [1] }");
  EXPECT_EQ(seen[5].valueKind, TomlValueKind::kInlineTable);
  EXPECT_EQ(seen[6].value, "\"tab\\t\\u00e9 \\\"q\\\" # not a comment\"");
  // The backslash keeps the first run of three quotes from closing the string. Of the five quotes
  // at the end, the last three close it and the two before them are content.
  EXPECT_EQ(seen[7].value, "\"\"\"a \\\"\"\" b\"\"\"\"\"");
  EXPECT_EQ(seen[7].valueKind, TomlValueKind::kMultiLineBasicString);

  EXPECT_EQ(seen[8].kind, TomlExprKind::kArrayTable);
  EXPECT_EQ(seen[8].key, "hooks.PreToolUse");
  EXPECT_EQ(seen[9].key, "quoted.key");
  EXPECT_EQ(seen[9].value, "'lit'");
  EXPECT_EQ(seen[9].line, "'quoted.key' = 'lit'");
  // The document is one the decoder accepts: the cases above are TOML.
  EXPECT_TRUE(ValidateToml(doc));
}

// Columns count bytes from 1: in the first case the opening quote is column 5, the four letters
// are 6 to 9 and the line break is reported at 10. An unterminated multi-line string is reported
// at its opening quotes, an unterminated array at the end of the text. Of 300 brackets that start
// a line, two open a header and the third is a bad key character; after "a = " the 258th, at
// column 4 + 258 = 262, is one level too many.
TEST(TomlScan, RefusesBrokenStructureWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a = \"open\n", "toml: line 1, column 10: line break in a single-line string"},
      {"x = 1\na = '''never closed", "toml: line 2, column 5: unterminated multi-line string"},
      {"a 1", "toml: line 1, column 3: expected '=' after a key"},
      {"a = 1 2", "toml: line 1, column 7: expected the end of the line"},
      {"[table", "toml: line 1, column 7: expected ']' after a table name"},
      {"[[t]\n", "toml: line 1, column 5: expected ']]' after an array-of-tables name"},
      {"a = [1,\n2", "toml: line 2, column 2: unterminated array"},
      {"a = \"\\q\"", "toml: line 1, column 6: invalid escape"},
      {"a = \"\\uD800\"", "toml: line 1, column 6: unicode escape is no scalar value"},
      {"a = \r", "toml: line 1, column 5: invalid character in a value"},
      // The decoder's library assumes a digit after a date's "T".
      {"a = 1979-05-27T:00", "toml: line 1, column 16: expected a time after the date"},
      {"a = [1979-05-27tx:]", "toml: line 1, column 17: expected a time after the date"},
      {"a = 1979-05-27T", "toml: line 1, column 16: expected a time after the date"},
      {std::string(300, '[') + "", "toml: line 1, column 3: invalid character in a key"},
      {"a = " + std::string(300, '['), "toml: line 1, column 262: values nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = ScanTomlAll(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// The visitor raises seen to 1 and returns 1 < 1, which is false, so the scan ends after the first
// pair. Stopping this way counts as success.
TEST(TomlScan, StopsWhenTheVisitorSaysSo) {
  int seen = 0;
  // The broken second line is never reached.
  ASSERT_TRUE(ScanToml("a = 1\nb = \n", [&](const TomlExpr&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

// The explicit length 20 keeps the embedded NUL, where a plain C string would end. Double quotes
// and backslashes alone do not force the basic form; an apostrophe or a control character does.
TEST(TomlString, RendersOneLineLiteralOrBasic) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "'plain text'"},
      {"", "''"},
      {"with \"quotes\" and \\", "'with \"quotes\" and \\'"},
      {"it's", "\"it's\""},
      {"two\nlines\r\n", "\"two\\nlines\\r\\n\""},
      {std::string("nul\0 del\x7f bell\a tab\t", 20), "\"nul\\u0000 del\\u007F bell\\u0007 tab\\t\""},
      {"back\\slash\n", "\"back\\\\slash\\n\""},
      {"caf\xC3\xA9\n", "\"caf\xC3\xA9\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTomlString(c.in), c.out);
    // What we render reads back as the text it came from.
    auto back = LookupTomlString("[t]\nk = " + c.out + "\n", "t", "k");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->value, c.in);
  }
  EXPECT_EQ(RenderTomlKey("extra_policy"), "extra_policy");
  EXPECT_EQ(RenderTomlKey("odd key"), "\"odd key\"");
}

// A dotted key at the top level reaches the same entry as a table header. A value that is no
// string gives kOther, a parent that is no table gives kAbsent, and a syntax error under an
// unrelated key still fails the lookup.
TEST(TomlDecode, LooksUpOneStringOfATable) {
  auto s = LookupTomlString("[auto_review]\nextra_policy = \"x\"\n", "auto_review", "extra_policy");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->found, TomlFound::kString);
  EXPECT_EQ(s->value, "x");
  auto n = LookupTomlString("auto_review.extra_policy = 3\n", "auto_review", "extra_policy");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->found, TomlFound::kOther);
  auto notTable = LookupTomlString("auto_review = 1\n", "auto_review", "extra_policy");
  ASSERT_TRUE(notTable);
  EXPECT_EQ(notTable->found, TomlFound::kAbsent);
  auto bad = LookupTomlString("a = \n", "auto_review", "extra_policy");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("toml: line 1, column ")) << bad.error().message();
}

// Text the TOML library mishandles never reaches it: a non-ASCII character
// where it tests for white space, a key that starts with no key character.
// Such text is refused by our own scanner, and the one valid form of it,
// a non-ASCII character after a line-ending backslash's trimming, decodes
// to the same string as anywhere else.
TEST(TomlDecode, TextTheLibraryMishandlesNeverReachesIt) {
  // One literal is split between \xA0 and b because b is a hexadecimal digit and would be read as
  // part of the escape.
  struct Case {
    std::string text;
    std::string want;  // the value of k, or the error
  } cases[] = {
      {"k = \"v\" \xC3\xA9", "toml: line 1, column 9: expected the end of the line"},
      {"[#", "toml: line 1, column 2: invalid character in a key"},
      {"[ #]\nk = 1", "toml: line 1, column 3: invalid character in a key"},
      {"k = { # = 1 }", "toml: line 1, column 7: invalid character in a key"},
      {"k = [\"v\" \xE3\x80\x81]", "toml: line 1, column 10: expected ',' or ']' in an array"},
      {"k = \"\"\"\\\xC3\xA9\"\"\"", "toml: line 1, column 8: invalid escape"},
      {"k = \"\"\"a\\ \xC3\xA9\"\"\"", "toml: line 1, column 9: a line-ending backslash must end its line"},
      {"k = \"\"\"a\\\n \xC3\xA9 b\"\"\"", "a\xC3\xA9 b"},
      {"k = \"\"\"a\\  \r\n\n\t\xE3\x80\x81\"\"\"", "a\xE3\x80\x81"},
      {"k = \"\"\"\\\n\xF0\x9F\x98\x80\\\n\xC3\xA9\"\"\"", "\xF0\x9F\x98\x80\xC3\xA9"},
      // Not white space in TOML, so not trimmed.
      {"k = \"\"\"a\\\n\xC2\xA0" "b\"\"\"", "a\xC2\xA0" "b"},
      {"k = 1 # \xC3\xA9\n# \xC3\xA9", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The added [t] line moves each text down by one, so the message is compared on the decoder's
    // result, which comes from the unchanged text, and the lookup is checked for failure alone.
    auto looked = LookupTomlString("[t]\n" + c.text, "t", "k");
    auto decoded = DecodeTomlJSON(c.text);
    auto valid = ValidateToml(c.text);
    if (c.want.starts_with("toml: ")) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.want);
      EXPECT_FALSE(looked);
      EXPECT_FALSE(valid);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_TRUE(looked) << looked.error().message();
    EXPECT_TRUE(valid);
    const base::JSON& k = (*decoded)["k"];
    // A string compares by its content; the number 1 is dumped as JSON and compares as "1".
    EXPECT_EQ(k.is_string() ? k.get<std::string>() : k.dump(), c.want);
    if (looked->found == TomlFound::kString) {
      EXPECT_EQ(looked->value, c.want);
    }
  }
}

}  // namespace toml_scan_test
}  // namespace velmor::agentfiles
