#include "base/json_tokens.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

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
  EXPECT_EQ(Render("tru"), "!unexpected end of JSON input");
  EXPECT_EQ(Render("\"a\tb\""), "!invalid character '\\t' in string literal");
}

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
