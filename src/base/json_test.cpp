/*
 * Pins the exact output and error texts of the JSON writer, the parser, the text re-indenter and
 * the record decoder. Parse turns text into a JSON value and Write turns a value back into text,
 * while Indent and Compact rework the text without building values. Unmarshal goes on from text to
 * a record, through an ObjectReader handed to that record's DecodeJSON. Messages are compared
 * whole, so rewording one breaks its table row.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/keyset.h"

namespace velmor::base {
namespace {

TEST(JSONWrite, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view html_on, html_off;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"q\"b\\/", R"("q\"b\\/")", R"("q\"b\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    JSON v = std::string(c.in);
    EXPECT_EQ(Write(v), c.html_on);
    EXPECT_EQ(Write(v, {.escape_html = false}), c.html_off);
  }
  // Keys are escaped like values.
  EXPECT_EQ(Write(JSON{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Doubles use plain digits from 1e-6 up to just below 1e21 and an exponent outside that range:
// 0.000001 stays, 1e-7 does not. Integers print exactly, while a double prints the shortest digits
// that read back to it, so 2^64 comes out as 18446744073709552000. NaN and infinity have no JSON
// form and become null.
TEST(JSONWrite, Numbers) {
  struct Case {
    JSON v;
    std::string_view want;
  } cases[] = {
      {JSON(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JSON(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JSON(int64_t{1} << 60), "1152921504606846976"},
      {JSON(1.0), "1"},
      {JSON(-0.0), "-0"},
      {JSON(0.1), "0.1"},
      {JSON(3.14), "3.14"},
      {JSON(123456789.0), "123456789"},
      {JSON(1e20), "100000000000000000000"},
      {JSON(18446744073709551616.0), "18446744073709552000"},
      {JSON(1e21), "1e+21"},
      {JSON(123.456e-3), "0.123456"},
      {JSON(1.5e300), "1.5e+300"},
      {JSON(0.000001), "0.000001"},
      {JSON(1e-7), "1e-7"},
      {JSON(-2.5e-10), "-2.5e-10"},
      {JSON(std::nan("")), "null"},
      {JSON(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.v), c.want);
}

TEST(JSONWrite, LayoutAndKeyOrder) {
  JSON doc = JSON::object();
  // Keys go in unsorted on purpose: the value type keeps insertion order, and Write must follow it
  // unless sort_keys is set.
  doc["zeta"] = 1;
  doc["alpha"] = JSON::array({true, nullptr, "x"});
  doc["empty_obj"] = JSON::object();
  doc["empty_arr"] = JSON::array();
  doc["nested"] = JSON{{"b", 2}, {"a", JSON::array({JSON::object()})}};

  EXPECT_EQ(Write(doc), R"({"zeta":1,"alpha":[true,null,"x"],"empty_obj":{},"empty_arr":[],"nested":{"b":2,"a":[{}]}})");
  // Empty containers stay on one line as {} and [] even when indented.
  EXPECT_EQ(WriteIndented(doc, {.newline = true}),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nested\": {\n"
            "    \"b\": 2,\n"
            "    \"a\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // Sorting reaches nested objects too, so "a" moves ahead of "b" inside "nested"; array elements
  // keep their order.
  EXPECT_EQ(Write(doc, {.sort_keys = true}),
            R"({"alpha":[true,null,"x"],"empty_arr":[],"empty_obj":{},"nested":{"a":[{}],"b":2},"zeta":1})");
  // The prefix goes at the start of every line but the first, ahead of the indent.
  EXPECT_EQ(WriteIndented(JSON{{"a", JSON::array({1})}}, {.prefix = ">"}), "{\n>  \"a\": [\n>    1\n>  ]\n>}");
  EXPECT_EQ(Write(JSON::object(), {.indent = true}), "{}");

  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  // An unordered_map iterates in no fixed order, so its keys are sorted by byte value to make the
  // text stable; "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(Write(SortedObject(m)), R"({"B":0,"a":1,"b":2,"c":3})");
}

// Input that stops too early gets the "unexpected end" message, and a wrong byte is named with
// what the parser wanted there. "01" fails as trailing data because 0 is already a complete
// number. Errors name one byte, not one character: for c3 a9 the first byte is shown as U+00C3,
// which is c3 83 in UTF-8.
TEST(JSONParse, SyntaxErrors) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a":[1,)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", R"(invalid character 'x' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

TEST(JSONParse, Values) {
  // The raw literal is broken around "\xff" to put a real invalid byte in the input, since a raw
  // string would keep the escape as four characters.
  auto doc = Parse(R"( {"i": 1, "neg": -9223372036854775808, "u": 18446744073709551615,
      "big": 18446744073709551616, "f": 1.0, "e": 1e3, "tiny": 1e-400,
      "s": "\u00e9\ud83d\ude00\ud800x\/", "raw": "a)" "\xff" R"(b", "t": true, "n": null} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const JSON& d = *doc;
  // Integers that fit int64 are stored signed; only larger ones, such as "u", need the unsigned
  // form.
  EXPECT_TRUE(d["i"].is_number_integer() && !d["i"].is_number_unsigned());
  EXPECT_EQ(d["neg"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // 2^64 is one more than uint64 can hold, so it falls back to a double and loses its exact digits
  // when written.
  EXPECT_TRUE(d["big"].is_number_float());
  EXPECT_TRUE(d["f"].is_number_float());
  EXPECT_TRUE(d["e"].is_number_float());
  // Too small for a double, so it becomes 0 without an error; a number too large fails, as the
  // 1e400 case below shows.
  EXPECT_EQ(d["tiny"].get<double>(), 0.0);
  EXPECT_EQ(d["s"], "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/");
  EXPECT_EQ(d["raw"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Write(d), R"({"i":1,"neg":-9223372036854775808,"u":18446744073709551615,"big":18446744073709552000,)"
                      R"("f":1,"e":1000,"tiny":0,"s":"é😀�x/","raw":"a�b","t":true,"n":null})");

  auto huge = Parse("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "json: cannot unmarshal number 1e400 into value of type float64");
}

TEST(JSONParse, DuplicatesTrailingAndDepth) {
  // The later value replaces the earlier one but keeps its place, so "a" stays ahead of "b".
  auto last_wins = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(Write(*last_wins), R"({"a":3,"b":2})");

  auto dup = Parse(R"({"x":{"k":1,"k":2}})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), R"(duplicate key "k")");
  // Keys must be unique only within one object, so the same key in sibling objects is fine.
  EXPECT_TRUE(Parse(R"([{"k":1},{"k":2}])", {.reject_duplicate_keys = true}).has_value());

  EXPECT_TRUE(Parse("{} \r\n\t").has_value());
  EXPECT_EQ(Parse("{} {}").error().message(), "invalid character '{' after top-level value");
  auto first = Parse("{\"a\":1} trailing", {.allow_trailing_data = true});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], 1);

  // These brackets are never closed, so getting the depth error rather than "unexpected end" shows
  // that nesting is cut off before the input runs out.
  std::string deep(100000, '[');
  EXPECT_EQ(Parse(deep).error().message(), "exceeded max depth");
  EXPECT_EQ(Compact(deep).error().message(), "exceeded max depth");
  // A thousand levels must still be accepted, both when parsed and when written back.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  ASSERT_TRUE(Parse(ok).has_value());
  EXPECT_EQ(Write(*Parse(ok)), ok);
}

// As for YAML: an object of many members is checked for duplicates in
// linear work, bounded by a count.
TEST(JSONParse, ManyKeysTakeLinearWork) {
  constexpr std::size_t kKeys = 100000;
  std::string text = "{";
  for (std::size_t i = 0; i < kKeys; ++i) text += fmt::format("\"k{}\":{},", i, i);
  // Overwrites the comma after the last member with the closing brace.
  text.back() = '}';
  // The count is taken as a difference, so comparisons made before this point do not matter.
  const auto before = internal::KeyComparisons();
  auto r = Parse(text, {.reject_duplicate_keys = true});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), kKeys);
  // At most one comparison per key. Checking each key against all earlier ones would take 100000 *
  // 99999 / 2, about 5 billion.
  EXPECT_LE(internal::KeyComparisons() - before, kKeys);
  // Turns the closing brace back into a comma so one more member can follow; it repeats a key from
  // near the start, far from its duplicate.
  text.back() = ',';
  auto dup = Parse(text + "\"k77\":0}", {.reject_duplicate_keys = true});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), R"(duplicate key "k77")");
}

TEST(JSONParse, IndentAndCompactKeepTokens) {
  std::string_view src = R"( {"b":[1, 2.50,{},[]], "a":"\u003c", "a":null} )";
  auto ind = Indent(src, "  ", "  ");
  ASSERT_TRUE(ind.has_value()) << ind.error().message();
  // The leading space of the source is dropped and the trailing one kept, hence the space after
  // the last brace. The first line gets no prefix.
  EXPECT_EQ(*ind,
            "{\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {},\n"
            "      []\n"
            "    ],\n"
            "    \"a\": \"\\u003c\",\n"
            "    \"a\": null\n"
            "  } ");
  EXPECT_EQ(Compact(src).value(), R"({"b":[1,2.50,{},[]],"a":"\u003c","a":null})");
  // The escaped quote does not end the string, so the ] after it is not taken as structure. 1e400
  // passes here, though Parse rejects it, because no number is converted.
  EXPECT_EQ(Compact(R"(["a\"]b", 1e400])").value(), R"(["a\"]b",1e400])");
  EXPECT_EQ(Indent("[1,", "", "  ").error().message(), "unexpected end of JSON input");
}

// Records decoded the way service answers and state files are.
struct Inner {
  int64_t n = 0;
  std::string s;
};
// The Field calls are not checked one by one: the reader holds a failure until Finish returns it.
// Finish therefore has to come last, when the listed keys have been asked for and unknown ones can
// be told apart.
Status DecodeJSON(ObjectReader& r, Inner& v) {
  r.Field("n", v.n);
  r.Field("s", v.s);
  return r.Finish();
}

// Covers the member kinds that Field reads: integers of several widths, text, lists, maps, a
// nested record, an optional, a time and a raw JSON value.
struct Record {
  std::string token;
  int64_t expires = 0;
  uint64_t size = 0;
  int8_t small = 0;
  bool admin = false;
  double ratio = 0;
  std::vector<std::string> scopes;
  std::optional<int32_t> port;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  JSON extra;
  Time at;
};
Status DecodeJSON(ObjectReader& r, Record& v) {
  r.Field("token", v.token);
  r.Field("expires", v.expires);
  r.Field("size", v.size);
  r.Field("small", v.small);
  r.Field("admin", v.admin);
  r.Field("ratio", v.ratio);
  r.Field("scopes", v.scopes);
  r.Field("port", v.port);
  r.Field("inner", v.inner);
  r.Field("items", v.items);
  r.Field("counts", v.counts);
  r.Field("extra", v.extra);
  r.Field("at", v.at);
  return r.Finish();
}

TEST(JSONDecode, Record) {
  Record rec;
  // "TOKEN" and "N" differ in case from the field names and must still match, even under strict.
  // The numbers sit on range limits, such as -128 for int8, and ratio shows that an integer is
  // accepted for a double.
  auto st = Unmarshal(R"({"TOKEN":"t","expires":-5,"size":18446744073709551615,"small":-128,"admin":true,
      "ratio":2,"scopes":["a","b"],"port":8080,"inner":{"N":7,"s":"x"},"items":[{"n":1},{"n":2}],
      "counts":{"b":2,"a":1},"extra":{"any":[1]},"at":"2024-05-01T10:00:00.5+02:00"})",
                      rec, {.strict = true});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(rec.token, "t");
  EXPECT_EQ(rec.expires, -5);
  EXPECT_EQ(rec.size, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rec.small, -128);
  EXPECT_TRUE(rec.admin);
  EXPECT_EQ(rec.ratio, 2.0);
  EXPECT_EQ(rec.scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.port, 8080);
  EXPECT_EQ(rec.inner.n, 7);
  EXPECT_EQ(rec.inner.s, "x");
  ASSERT_EQ(rec.items.size(), 2u);
  EXPECT_EQ(rec.items[1].n, 2);
  EXPECT_EQ(rec.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Write(rec.extra), R"({"any":[1]})");
  // The time keeps the offset it was read with; only UTC() converts it, turning 10:00+02:00 into
  // 08:00Z.
  EXPECT_EQ(Write(TimeValue(rec.at)), R"("2024-05-01T10:00:00.5+02:00")");
  EXPECT_EQ(Write(TimeValue(rec.at.UTC())), R"("2024-05-01T08:00:00.5Z")");
}

TEST(JSONDecode, ExactNameWinsOverFoldedOne) {
  // Both orders are tried, so neither "first wins" nor "last wins" would pass. Strict is on to
  // show that the losing spelling is not reported as unknown.
  for (std::string_view text : {R"({"Token":"folded","token":"exact"})", R"({"token":"exact","TOKEN":"folded"})"}) {
    Record rec;
    ASSERT_TRUE(Unmarshal(text, rec, {.strict = true}).has_value()) << text;
    EXPECT_EQ(rec.token, "exact");
  }
  Record rec;
  // Without folding, "Token" is just an unknown key: ignored here, rejected by the strict read
  // below.
  ASSERT_TRUE(Unmarshal(R"({"Token":"x"})", rec, {.fold_case = false}).has_value());
  EXPECT_EQ(rec.token, "");
  EXPECT_EQ(Unmarshal(R"({"Token":"x"})", rec, {.fold_case = false, .strict = true}).error().message(),
            R"(json: unknown field "Token")");
}

TEST(JSONDecode, NullIsZero) {
  Record rec;
  // Members start with non-zero values so that null is seen to reset them, unlike a missing key,
  // which would leave them as they are.
  rec.token = "old";
  rec.expires = 9;
  rec.admin = true;
  rec.scopes = {"x"};
  rec.port = 1;
  rec.inner.n = 3;
  ASSERT_TRUE(Unmarshal(R"({"token":null,"expires":null,"admin":null,"scopes":null,"port":null,"inner":null})", rec)
                  .has_value());
  EXPECT_EQ(rec.token, "");
  EXPECT_EQ(rec.expires, 0);
  EXPECT_FALSE(rec.admin);
  EXPECT_TRUE(rec.scopes.empty());
  EXPECT_FALSE(rec.port.has_value());
  EXPECT_EQ(rec.inner.n, 0);
  Record top;
  EXPECT_TRUE(Unmarshal("null", top).has_value());
}

// An integer field refuses any number written with a fraction or exponent, even 1.0. The message
// prints the parsed value, so 1e3 appears as 1000.0. Paths name nested fields and map keys but no
// list positions: a bad s in the second item is items.s. The number itself is quoted only when the
// target is numeric; a string target just gets "number". The range rows lie one step outside, such
// as 128 for int8.
TEST(JSONDecode, Errors) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {R"({"expires":1.0})", "json: cannot unmarshal number 1.0 into field expires of type int64"},
      {R"({"expires":1e3})", "json: cannot unmarshal number 1000.0 into field expires of type int64"},
      {R"({"expires":1.5})", "json: cannot unmarshal number 1.5 into field expires of type int64"},
      {R"({"expires":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field expires of type int64"},
      {R"({"size":-1})", "json: cannot unmarshal number -1 into field size of type uint64"},
      {R"({"small":128})", "json: cannot unmarshal number 128 into field small of type int8"},
      {R"({"port":"80"})", "json: cannot unmarshal string into field port of type int32"},
      {R"({"token":5})", "json: cannot unmarshal number into field token of type string"},
      {R"({"admin":"true"})", "json: cannot unmarshal string into field admin of type bool"},
      {R"({"scopes":"a"})", "json: cannot unmarshal string into field scopes of type array"},
      {R"({"scopes":[1]})", "json: cannot unmarshal number into field scopes of type string"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field inner.n of type int64"},
      {R"({"items":[{},{"s":[]}]})", "json: cannot unmarshal array into field items.s of type string"},
      {R"({"counts":{"a":true}})", "json: cannot unmarshal bool into field counts.a of type int32"},
      {R"({"at":1})", "json: cannot unmarshal number into field at of type time"},
      {R"({"at":"2024-05-01"})",
       R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"token":"x"} x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Record rec;
    auto st = Unmarshal(c.in, rec);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().message(), c.err) << c.in;
  }
}

TEST(JSONDecode, StrictRejectsUnknownFields) {
  Record rec;
  std::string_view text = R"({"token":"t","inner":{"n":1,"extra_inner":2},"x":1})";
  EXPECT_TRUE(Unmarshal(text, rec).has_value());  // ignored unless strict
  EXPECT_EQ(rec.token, "t");
  auto st = Unmarshal(R"({"token":"t","x":1})", rec, {.strict = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(json: unknown field "x")");
  // Strictness carries into nested records. The inner one finishes while the outer is still
  // reading its fields, so extra_inner is reported before x, and without a path.
  EXPECT_EQ(Unmarshal(text, rec, {.strict = true}).error().message(), R"(json: unknown field "extra_inner")");

  // A caller's own check goes through the same error path.
  JSON v = {{"token", ""}};
  // Uses the reader directly on a value, with no DecodeJSON hook in between.
  ObjectReader r(v);
  std::string token;
  r.Field("token", token);
  // Fail only records the error; it comes out of Finish like one found by Field.
  if (token.empty()) r.Fail(Error::New("missing token"));
  EXPECT_EQ(r.Finish().error().message(), "missing token");
  // Has folds case by default as Field does, so "TOKEN" finds "token", and it can still be asked
  // after Finish.
  EXPECT_TRUE(r.Has("TOKEN"));
  EXPECT_FALSE(r.Has("other"));
}

}  // namespace
}  // namespace velmor::base
