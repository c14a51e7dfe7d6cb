/*
 * Pins the exact strings, instants and error messages of the text, duration and time helpers. Most
 * tests walk a table of inputs and expected results and attach the input or the expected text to a
 * failure, so a broken row can be found. Several checks lean on other helpers under test: Quote
 * builds expected error texts, and the RFC 3339 round trip feeds the parser's result to the
 * formatter. Changing the wording of a message or the form of an output therefore means changing
 * rows here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velmor::base {
namespace {

using std::chrono::nanoseconds;

// The row with a zero byte passes its length, since a string_view made from a bare literal would
// end at the first NUL and come out empty.
TEST(Text, Quote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag
  };
  // The message shows want, which stays readable even where the input holds control or broken
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, TrimSpaceAndFields) {
  struct Trim {
    std::string_view in, want;
  } trims[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \r\n", "x y"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9", "x"},  // NBSP, ideographic space, U+2029
      {"\xc2\x85x\xe2\x80\x8a", "x"},               // U+0085, U+200A
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // zero width space is not white space
      {" x\xff ", "x\xff"},
      {" \xc2", "\xc2"},                            // a lone lead byte stays
  };
  // Quote makes the white space in a failing input visible.
  for (const auto& c : trims) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);

  // The literal is broken before "c" because a hex escape takes in all hex digits that follow, so
  // "\xa0c" would be read as one oversized escape.
  EXPECT_EQ(Fields("  a b\xc2\xa0" "c\xe3\x80\x80\td  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  // An invalid byte is not white space, so it stays inside its word.
  EXPECT_EQ(Fields("a\xff" "b c"), (std::vector<std::string>{"a\xff" "b", "c"}));
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields(" \n ").empty());
}

TEST(Text, TrimSplitJoinCase) {
  EXPECT_EQ(TrimRight("path///", "/"), "path");
  // The second argument is a set of characters, not a suffix, so both line ends go.
  EXPECT_EQ(TrimRight("x\r\n\r\n", "\r\n"), "x");
  EXPECT_EQ(TrimRight("a\xc3\xa9\xc3\xa9", "\xc3\xa9"), "a");
  EXPECT_EQ(TrimRight("a\xa9", "\xc3\xa9"), "a\xa9");  // a stray byte is not part of the set's rune
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(TrimLeft("--x-", "-"), "x-");
  EXPECT_EQ(TrimPrefix("refs/heads/main", "refs/heads/"), "main");
  EXPECT_EQ(TrimSuffix("a.json", ".yaml"), "a.json");

  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Split gives one empty piece for empty input, where Fields gives no words at all.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a", "a"), (V{"", ""}));
  // With an empty separator the two bytes of the accented letter must stay together.
  EXPECT_EQ(Split("a\xc3\xa9" "b", ""), (V{"a", "\xc3\xa9", "b"}));
  EXPECT_EQ(Join(V{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(Join(V{}, ","), "");

  EXPECT_EQ(ToLower("\xc3\x80" "BC-1"), "\xc3\x80" "bc-1");  // only ASCII changes
  EXPECT_EQ(ToUpper("abc\xc3\xa9"), "ABC\xc3\xa9");
  EXPECT_TRUE(EqualFold("Token", "tOKEN"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));         // KELVIN SIGN
  EXPECT_TRUE(EqualFold("\xc3\x9f", "\xe1\xba\x9e"));  // sharp s and capital sharp s
  EXPECT_FALSE(EqualFold("ab", "abc"));
  // Both stray bytes decode to U+FFFD, so comparing decoded code points alone would wrongly call
  // these equal.
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
}

TEST(Text, UTF8) {
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // A three-byte sequence cut after two bytes counts as two, not as one unfinished character.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  EXPECT_EQ(RuneCount(""), 0u);

  EXPECT_TRUE(ValidUTF8("h\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // Past a run of ASCII longer than a word, and split across words.
  EXPECT_FALSE(ValidUTF8("abcdefghijklmnop\xff"));
  EXPECT_FALSE(ValidUTF8("abcdefg\xc3"));
  EXPECT_TRUE(ValidUTF8("abcdefg\xc3\xa9" "bcdefgh"));
  EXPECT_FALSE(ValidUTF8("abcdefgh\xed\xa0\x80" "abcdefgh"));

  // Two adjacent bad bytes give one U+FFFD here, whereas FilterControls writes one for each bad
  // byte.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80x"), "\xef\xbf\xbdx");
  EXPECT_EQ(ToValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
}

TEST(Text, IsControlOrFormat) {
  for (char32_t r : {U'\0', U'\n', U'\x1b', U'\x7f', U'\x85', U'\x9b', U'\u00ad', U'\u061c', U'\u200b',
                     U'\u200e', U'\u200f', U'\u202a', U'\u202e', U'\u2066', U'\u2069', U'\ufeff',
                     U'\U000e0001'}) {
    // The cast prints the code point as a number; C++20 deletes the operator that would stream a
    // char32_t to a narrow stream.
    EXPECT_TRUE(IsControlOrFormat(r)) << static_cast<uint32_t>(r);
  }
  // U+00A0 and U+2028 are escaped by Quote but are neither control nor format characters, so the
  // two predicates must not be merged. A value past U+10FFFF is answered with false.
  for (char32_t r : {U' ', U'a', U'\u00a0', U'\u00e9', U'\u05d0', U'\u2028', U'\u2192', U'\U0001f600',
                     U'\ufffd', char32_t{0x110000}}) {
    EXPECT_FALSE(IsControlOrFormat(r)) << static_cast<uint32_t>(r);
  }
}

// Below one second a single unit is used, so 1100 ns is 1.1µs. From one minute up the smaller
// units are printed even when zero, so 3600 s is 1h0m0s.
TEST(Duration, Format) {
  constexpr int64_t kMs = 1000000, kS = 1000000000;
  struct Case {
    int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200 * 1000, "2.2ms"},
      {150 * kMs, "150ms"},
      {1500 * kMs, "1.5s"},
      {30 * kS, "30s"},
      {60 * kS, "1m0s"},
      {4 * 60 * kS + 5 * kS + 1 * kMs, "4m5.001s"},
      {3600 * kS, "1h0m0s"},
      {3723 * kS, "1h2m3s"},
      {8 * 60 * kS + 1, "8m0.000000001s"},
      {-5 * kS, "-5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // The magnitude of the lowest int64_t is one more than the type can hold, so a formatter cannot
  // simply negate a negative count.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// Units may come in any order, as in "10.5s4m", and the micro sign is accepted as U+00B5 and as
// the Greek letter U+03BC. For the long fraction of an hour the exact product lies just under
// 1200000000000 ns, so cutting it off would give 1199999999999 and fail the row.
TEST(Duration, Parse) {
  constexpr int64_t kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;
  struct Case {
    std::string_view in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5 * kS},
      {"+5s", 5 * kS},
      {"-5s", -5 * kS},
      {"300ms", 300 * kMs},
      {"1.5h", kH + 30 * kM},
      {"2h45m", 2 * kH + 45 * kM},
      {"5.s", 5 * kS},
      {".5s", kS / 2},
      {"1.004s", 1004 * kMs},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},
      {"12\xce\xbcs", 12000},
      {"10.5s4m", 4 * kM + 10 * kS + kS / 2},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5000 + 6},
      {"0.3333333333333333333h", 20 * kM},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the whole test on failure, which keeps the dereference below from reading a
    // missing value; the rows after it are then not run.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }

  // The message depends on how far parsing came: no digits is an invalid duration, digits without
  // a unit a missing unit. "1.1.1s" reads 1.1 and then meets a dot where a unit should stand.
  // 3000000h is about 1.08e19 ns, above the int64_t limit of about 9.22e18.
  struct Bad {
    std::string_view in, err;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// The offset is subtracted to reach the instant, so 15:04:05+07:00 is 08:04:05 UTC. Before the
// epoch the fraction still counts forward from the whole second: half a second before 1970 is
// second -1 with 500000000 ns.
TEST(Time, ParseRFC3339) {
  struct Case {
    std::string_view in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  } ok[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05+07:00", 1136214245 - 7 * 3600, 0, 7 * 3600},
      {"2006-01-02T15:04:05-05:30", 1136214245 + 5 * 3600 + 1800, 0, -(5 * 3600 + 1800)},
      {"2006-01-02T15:04:05.1Z", 1136214245, 100000000, 0},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0},
      {"2004-02-29T00:00:00Z", 1078012800, 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
  };
  for (const auto& c : ok) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->UnixSeconds(), c.sec) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(got->offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());

  // Syntax errors show the unread rest and the layout piece it failed to match, while range errors
  // name the field. Rows with an empty err check only how the message begins.
  struct Bad {
    std::string_view in, err;
  } bad[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05.1234567891Z", ""},
      {"2006-01-02T15:04:05.Z", ""},
      {"2006-01-02T15:04:05z", ""},
      {"2006-01-02T15:04:05+0700", ""},
      {"2006-01-02T15:04:05+07:00 ", ""},
      {"2006-1-02T15:04:05Z", ""},
  };
  for (const auto& c : bad) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("parsing time " + Quote(c.in))) << got.error().message();
    }
  }
}

TEST(Time, FormatRFC3339) {
  Time t = Time::Unix(1136214245, 120000000);
  // The 120 ms are left out of the whole-second form and appear as .12 in the other.
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(1136214245, 1)), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(1136214245)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Unix(-1)), "1969-12-31T23:59:59Z");
  // In moves the clock reading and not the instant: 15:04:05 reads 17:04:05 two hours east, and
  // 09:34:05 at five and a half hours west.
  EXPECT_EQ(FormatRFC3339(t.In(2 * 3600)), "2006-01-02T17:04:05+02:00");
  EXPECT_EQ(FormatRFC3339(t.In(-(5 * 3600 + 1800))), "2006-01-02T09:34:05-05:30");

  // Round trip keeps the instant and the offset.
  for (std::string_view s : {"2024-02-29T23:59:59.999999999+14:00", "1970-01-01T00:00:00Z", "9999-12-31T23:59:59.5-12:00"}) {
    // The comparison with s works because these inputs are already in the formatter's own form: no
    // trailing zeros in the fraction, and "Z" for a zero offset.
    auto got = ParseRFC3339(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*got), s);
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::UnixNano(1'700'000'000'123'456'789);
  EXPECT_EQ(t.UnixSeconds(), 1'700'000'000);
  EXPECT_EQ(t.Nanosecond(), 123'456'789);
  EXPECT_EQ(t.UnixNanos(), 1'700'000'000'123'456'789);
  // This needs a system_clock that ticks in nanoseconds; a coarser one would lose the last digits.
  EXPECT_EQ(Time::FromSys(t.ToSys()), t);
  // 123456789 + 900000000 passes one second, so a second is carried and 23456789 remains. The next
  // line borrows: 123456789 - 200000000 is -76543211, which becomes 923456789 in the second
  // before.
  EXPECT_EQ(t.Add(nanoseconds(900'000'000)).Nanosecond(), 23'456'789);
  EXPECT_EQ(t.Add(nanoseconds(-200'000'000)).Nanosecond(), 923'456'789);
  EXPECT_EQ(t.Add(nanoseconds(5)).Sub(t), nanoseconds(5));
  EXPECT_LT(t, t.Add(nanoseconds(1)));
  EXPECT_EQ(t.In(3600), t);  // the offset does not change the instant
  // Unix brings a negative nanosecond part into range by borrowing a second.
  EXPECT_EQ(Time::Unix(5, -1), Time::Unix(4, 999'999'999));
  // The zero time lies about 6.2e19 ns before the epoch, far beyond what int64_t can count.
  EXPECT_EQ(Time().Sub(Time::Unix(0)).count(), std::numeric_limits<int64_t>::min());  // saturates
}

// The three forms must give the same instant, and the two-digit years 94 and 70 must land in the
// 1900s.
TEST(Time, ParseHTTPDate) {
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHTTPDate(s);
    ASSERT_TRUE(got.has_value()) << s << ": " << got.error().message();
    EXPECT_EQ(got->UnixSeconds(), 784111777) << s;
  }
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT")->UnixSeconds(), 0);
  EXPECT_EQ(ParseHTTPDate("Tue, 12 Dec 2023 10:00:00 GMT")->UnixSeconds(), 1702375200);
  // Among the refused inputs are a zone other than GMT, a short weekday name with the dashed date
  // form, a 31st of November and text after a complete date.
  for (std::string_view s : {"", "120", "Sun, 06 Nov 1994 08:49:37 PST", "Thu, 01-Jan-70 00:00:00 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(ParseHTTPDate(s).has_value()) << s;
  }
}

}  // namespace
}  // namespace velmor::base
