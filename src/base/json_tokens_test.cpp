/*
 * Checks the tokenizer by flattening its token stream into a short string, so that one comparison
 * covers kinds, order, decoded text and the point where an error stops it. Further tests mix Next
 * with ReadValue on one tokenizer and run a very deep input.
 */
#include "base/json_tokens.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// Ends with $ at End or with ! and the message at the first error, so the tokens accepted before a
// failure stay visible in the result.
std::string Render(std::string_view text) {
  JSONTokenizer t(text);
  std::string out;
  for (;;) {
    auto tok = t.Next();
    if (!tok) return out + "!" + tok.error().message();
    switch (tok->kind) {
      case JSONTokenKind::BeginObject: out += "{"; break;
      case JSONTokenKind::EndObject: out += "}"; break;
      case JSONTokenKind::BeginArray: out += "["; break;
      case JSONTokenKind::EndArray: out += "]"; break;
      case JSONTokenKind::String: out += (tok->key ? "k:" : "s:") + tok->text + " "; break;
      case JSONTokenKind::Number: out += "n:" + tok->text + " "; break;
      case JSONTokenKind::True: out += "T "; break;
      case JSONTokenKind::False: out += "F "; break;
      case JSONTokenKind::Null: out += "N "; break;
      case JSONTokenKind::End: return out + "$";
    }
  }
}

TEST(JSONTokenizer, Tokens) {
  EXPECT_EQ(Render(R"( {"a": [1, -2.5e3, "x\u00e9\n"], "a": {"b": null}, "c": [], "d": {}} )"),
            "{k:a [n:1 n:-2.5e3 s:x\xc3\xa9\n ]k:a {k:b N }k:c []k:d {}}$");
  EXPECT_EQ(Render("1 [true] false"), "n:1 [T ]F $");
  EXPECT_EQ(Render(""), "$");
}

TEST(JSONTokenizer, Errors) {
  EXPECT_EQ(Render("[1 2]"), "[n:1 !invalid character '2' after array element");
  EXPECT_EQ(Render(R"({"a" 1})"), "{k:a !invalid character '1' after object key");
  EXPECT_EQ(Render(R"({"a":1 "b":2})"), "{k:a n:1 !invalid character '\"' after object key:value pair");
  EXPECT_EQ(Render("{1:2}"), "{!invalid character '1' looking for beginning of object key string");
  EXPECT_EQ(Render("[}"), "[!invalid character '}' looking for beginning of value");
  EXPECT_EQ(Render("[1,"), "[n:1 !unexpected end of JSON input");
  // A word cut short by the end of the input is an unexpected end, not a wrong character.
  EXPECT_EQ(Render("tru"), "!unexpected end of JSON input");
  EXPECT_EQ(Render("\"a\tb\""), "!invalid character '\\t' in string literal");
}

TEST(JSONTokenizer, ReadValueTakesTheRestOfOneValue) {
  JSONTokenizer t(R"({"a": [1, {"b": "x", "b": 2}], "c": 3})");
  ASSERT_EQ(t.Next()->kind, JSONTokenKind::BeginObject);
  auto key = t.Next();
  ASSERT_TRUE(key && key->key);
  // A key is no value.
  EXPECT_FALSE(ReadValue(t, *key));
  // Refusing the key consumed nothing further, so the next token is still the opening bracket of
  // its value.
  auto a = ReadValue(t, *t.Next());
  ASSERT_TRUE(a) << a.error().message();
  // With default options the later of two equal keys wins, so b is 2.
  EXPECT_EQ(Write(*a), R"([1,{"b":2}])");
  ASSERT_EQ(t.Next()->text, "c");
  auto first = t.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Write(*ReadValue(t, *first)), "3");
  EXPECT_EQ(t.Next()->kind, JSONTokenKind::EndObject);

  // Depth counts from the document's top; repeated keys as asked.
  const std::string deep = "[" + std::string(1000, '[') + std::string(1001, ']');
  // The string has 1001 opening brackets. Next takes the first, so the value handed to ReadValue
  // is only 1000 deep by itself and is refused for the level already open around it.
  JSONTokenizer d(deep);
  ASSERT_TRUE(d.Next());
  auto over = ReadValue(d, *d.Next());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "exceeded max depth");
  JSONTokenizer dup(R"({"k": 1, "k": 2})");
  auto refused = ReadValue(dup, *dup.Next(), {.reject_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duplicate key \"k\"");
}

// About a million brackets, each adding a frame to the tokenizer's vector; a call per level could
// exhaust the thread's stack. None is closed, so the loop ends with the error.
TEST(JSONTokenizer, DeepNestingUsesNoStack) {
  const std::string deep(1 << 20, '[');
  JSONTokenizer t(deep);
  std::size_t n = 0;
  for (;;) {
    auto tok = t.Next();
    if (!tok) {
      EXPECT_EQ(tok.error().message(), "unexpected end of JSON input");
      break;
    }
    ++n;
  }
  EXPECT_EQ(n, deep.size());
}

}  // namespace
}  // namespace velmor::base
