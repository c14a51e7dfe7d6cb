#include "jsimports/scanner.h"

#include <string>

#include <gtest/gtest.h>

namespace velmor::jsimports {
namespace scanner_test {

// Tokens as one line: kind letter, text, and "!" for escaped, "~" for
// ambiguous; "FAIL" when the scan failed.
std::string Render(std::string_view src) {
  ScanResult r = Scan(src);
  if (r.failed) return "FAIL";
  std::string out;
  for (std::size_t i = 0; i < r.tokens.size(); ++i) {
    static constexpr char kLetters[] = "inrstp";
    if (!out.empty()) out += ' ';
    out += kLetters[static_cast<int>(r.tokens.kind(i))];
    out += ':';
    out += r.tokens.Text(i);
    if (r.tokens[i].escaped) out += '!';
    if (r.tokens[i].ambiguous) out += '~';
  }
  return out;
}

struct Case {
  std::string src;
  std::string want;
};

TEST(ScanTest, Table) {
  const Case cases[] = {
      {"", ""},
      // Regular expression or division.
      {"if (ok) /a\\/b[/]/i.test(s)", "i:if p:( i:ok p:) r: p:. i:test p:( i:s p:)"},
      {"while (x) /a/", "i:while p:( i:x p:) r:"},
      {"total = f(x) / 2 / y", "i:total p:= i:f p:( i:x p:) p:/ n:2 p:/ i:y"},
      {"(a) / 2", "p:( i:a p:) p:/ n:2"},
      {"a = b\n/d/g", "i:a p:= i:b p:/ i:d p:/ i:g"},
      {"return /x/", "i:return r:"},
      {"typeof /x/", "i:typeof r:"},
      {"x = y++ / 2 / z", "i:x p:= i:y p:+ p:+ r: i:z"},
      {"x = /abc\ny = 1", "i:x p:= p:/ i:abc i:y p:= n:1"},
      // After a scan that found no end, a later slash of the line still
      // opens an expression when one closes there.
      {"x = /[ (/ b /", "i:x p:= p:/ p:[ p:( r:"},
      {"x = /[/ (/[/", "i:x p:= p:/ p:[ r: p:[ p:/"},
      {"x = /[x = /[x = /[", "i:x p:= p:/ p:[ i:x p:= p:/ p:[ i:x p:= p:/ p:["},
      // A slash after "}" is division, even after a block: the scanner
      // does not know a block from an object literal.
      {"{}\n/a/g", "p:{ p:} p:/ i:a p:/ i:g"},
      {"a[0] / b / c", "i:a p:[ n:0 p:] p:/ i:b p:/ i:c"},
      {"/", "p:/"},
      // "default" is no keyword a regular expression may follow.
      {"export default /a/i", "i:export i:default p:/ i:a p:/ i:i"},
      // Numbers take periods and letters greedily.
      {"1..toString()", "n:1..toString p:( p:)"},
      {"1e+5 0x1F 1_000n .5", "n:1e+5 n:0x1F n:1_000n n:.5"},
      // Templates: text joined, substitution tokens follow the template.
      {"`a${ {k: `b${r}`} }d`", "t:ad~ p:{ i:k p:: t:b~ i:r p:}"},
      {"`${/x/}`", "t:~ p:/ i:x p:/"},
      {"`a\\`b`", "t:a`b!"},
      {"`a$b`", "t:a$b"},
      {"`a", "FAIL"},
      {"`${a`", "FAIL"},
      {"`${a", "FAIL"},
      {"`\\x`", "FAIL"},
      // Comments and hashbang.
      {"/* a */ b // d", "i:b"},
      {"/* a", "FAIL"},
      {"/*/", "FAIL"},
      {"#!/usr/bin/env node\nx", "i:x"},
      {"x #!", "i:x p:# p:!"},
      // Identifiers and escapes.
      {"\\u0072equire('x')", "i:require! p:( s:x p:)"},
      {"\\u{72}equire", "i:require!"},
      {"\\u0030a", "FAIL"},
      {"a\\u0030", "i:a0!"},
      {"\\u{110000}", "FAIL"},
      {"\\u{00000072}", "FAIL"},
      {"caf\xC3\xA9", "i:caf p:\xC3\x83 p:\xC2\xA9"},
      // Strings.
      {"'@ferrowick\\u002fsdk'", "s:@ferrowick/sdk!"},
      {"'a\\\nb'", "s:ab!"},
      {"'a\nb'", "FAIL"},
      {"'a", "FAIL"},
      {"'\\x4'", "FAIL"},
      {"'\\xe9\\q\\0'", std::string("s:\xC3\xA9q") + '\0' + "!"},
      // Octal escapes in strings, as code outside strict mode reads them;
      // a template keeps "\1" as "1".
      {"'\\100ferrowick/sdk'", "s:@ferrowick/sdk!"},
      {"'\\0121\\08\\400\\8\\3777'", std::string("s:\n1") + '\0' + "8 08\xC3\xBF" "7!"},
      {"`\\1`", "t:1!"},
      // A template's line ends read as LF; a backslash before a line
      // separator continues the line, before any other non-ASCII
      // character it escapes the whole character.
      {"`a\r\nb\rc`", "t:a\nb\nc"},
      {"'./lo\\\xE2\x80\xA8" "ader.js' '\\\xC3\xA9'", "s:./loader.js! s:\xC3\xA9!"},
      {"\"a'b\"", "s:a'b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.src), c.want) << c.src;
}

TEST(ScanTest, TokenLimitIsExclusiveAndStopsEarly) {
  std::string src(kMaxTokens, ';');
  EXPECT_FALSE(Scan(src).failed);
  src += ';';
  ScanResult over = Scan(src);
  EXPECT_TRUE(over.failed);
  EXPECT_EQ(over.tokens.size(), kMaxTokens + 1);
  EXPECT_FALSE(Scan(src, kMaxTokens + 1).failed);
}

TEST(ScanTest, DeepTemplateNestingNeedsNoStack) {
  std::string src;
  for (int i = 0; i < (16 << 20) / 3; ++i) src += "`${";
  EXPECT_TRUE(Scan(src).failed);
  std::string closed;
  for (int i = 0; i < 100000; ++i) closed += "`${";
  for (int i = 0; i < 100000; ++i) closed += "}`";
  ScanResult r = Scan(closed);
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.tokens.size(), 100000u);
  EXPECT_TRUE(r.tokens[0].ambiguous);
  EXPECT_EQ(r.tokens.Text(0), "");
}

// One line of unclosed classes, each slash of which may open an
// expression: every byte is read a bounded number of times, not once for
// each slash before it.
TEST(ScanTest, UnclosedClassesOnOneLineScanOnce) {
  std::string unit = "x = /[";
  unit.resize((16 << 20) / (kMaxTokens / 4), ' ');
  std::string src;
  src.reserve(16 << 20);
  while (src.size() < (16 << 20)) src += unit;
  ScanResult r = Scan(src);
  ASSERT_FALSE(r.failed);
  ASSERT_EQ(r.tokens.size(), kMaxTokens);
  EXPECT_EQ(r.tokens.kind(kMaxTokens - 2), TokenKind::kPunct);
  EXPECT_EQ(r.tokens[kMaxTokens - 2].begin, src.size() - unit.size() + 4);
}

}  // namespace scanner_test
}  // namespace velmor::jsimports
