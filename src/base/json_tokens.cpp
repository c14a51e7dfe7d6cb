/*
 * Turns JSON text into tokens one call at a time, checking the grammar as it goes. Read uses the
 * innermost frame of stack_ to decide whether a key, a value, a separator or a closing bracket may
 * come, then lets Value pick String, Number or Literal by the first byte. These helpers advance
 * one shared cursor, pos_. Invalid and Eof store the error in failed_, which Read, More and Finish
 * test before they touch the input.
 */
#include "base/json_tokens.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmor::base {

namespace {

bool JsonTokIsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool JsonTokIsDigit(char c) { return c >= '0' && c <= '9'; }
int JsonTokHexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte is taken as a code point of its own, even when it is part of a longer UTF-8 sequence.
// The two quote characters are handled first because single and double quoting differ in which of
// them needs a backslash.
std::string JsonTokQuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string enc;
  AppendRune(enc, c);
  std::string q = Quote(enc);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// Called before every token: kept inline, and a byte that is not white
// space (the common case in compact documents) leaves at the first test.
[[gnu::always_inline]] inline void JSONTokenizer::SkipWS() {
  while (pos_ < s_.size() && JsonTokIsWS(s_[pos_])) ++pos_;
}

// Needs pos_ below the input's size, since it names the byte there; at the end of the input
// callers use Eof instead.
std::unexpected<Error> JSONTokenizer::Invalid(std::string_view context) {
  failed_ = Error::New(
      fmt::format("invalid character {} {}", JsonTokQuoteChar(static_cast<unsigned char>(s_[pos_])), context));
  return Fail(failed_);
}

std::unexpected<Error> JSONTokenizer::Eof() {
  failed_ = Error::New("unexpected end of JSON input");
  return Fail(failed_);
}

// Only peeks: a comma or a malformed byte also counts as more, and the following Next judges it.
// Input that ends inside an open container gives false, so the caller learns of the missing
// bracket from Next.
bool JSONTokenizer::More() {
  if (!failed_.empty()) return false;
  SkipWS();
  if (pos_ >= s_.size()) return false;
  if (stack_.empty()) return true;
  return s_[pos_] != ']' && s_[pos_] != '}';
}

Status JSONTokenizer::Finish() {
  if (!failed_.empty()) return Fail(failed_);
  SkipWS();
  if (pos_ < s_.size()) return Invalid("after top-level value");
  return Ok();
}

Result<JSONToken> JSONTokenizer::Next() {
  JSONToken t;
  VELMOR_TRY(Read(t));
  return t;
}

// On failure t holds no token: kind may be left from the previous call or name what was being
// attempted.
Status JSONTokenizer::Read(JSONToken& t) {
  t.text.clear();
  t.key = false;
  t.raw = {};
  t.escaped = false;
  if (!failed_.empty()) return Fail(failed_);
  SkipWS();
  if (stack_.empty()) {
    if (pos_ >= s_.size()) {
      t.kind = JSONTokenKind::End;
      return Ok();
    }
    return Value(t);
  }
  if (pos_ >= s_.size()) return Eof();
  // Value may push a frame and so invalidate this reference; the state is therefore settled before
  // Value is called, and top is not used afterwards.
  Frame& top = stack_.back();
  const char c = s_[pos_];
  const char close = top.object ? '}' : ']';
  switch (top.state) {
    case State::AfterOpen:
      // Leaving the switch means the container ends. That is accepted after the opening bracket or
      // after a value but not after a comma, so [1,] fails in Value with ] as the invalid
      // character.
      if (c == close) break;
      if (top.object) {
        if (c != '"') return Invalid("looking for beginning of object key string");
        t.kind = JSONTokenKind::String;
        t.key = true;
        VELMOR_TRY(String(t));
        top.state = State::AfterKey;
        return Ok();
      }
      // Set in advance: if the element is itself a container, this frame is next consulted once
      // that one has been popped, when the element is indeed complete.
      top.state = State::AfterValue;
      return Value(t);
    case State::AfterKey:
      if (c != ':') return Invalid("after object key");
      ++pos_;
      SkipWS();
      top.state = State::AfterValue;
      return Value(t);
    case State::AfterValue:
      if (c == close) break;
      if (c != ',') return Invalid(top.object ? "after object key:value pair" : "after array element");
      ++pos_;
      SkipWS();
      // The key test below reads s_[pos_] directly, so the end of the input has to be ruled out
      // first.
      if (pos_ >= s_.size()) return Eof();
      if (top.object) {
        if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
        t.kind = JSONTokenKind::String;
        t.key = true;
        VELMOR_TRY(String(t));
        top.state = State::AfterKey;
        return Ok();
      }
      return Value(t);
  }
  // The container closes.
  ++pos_;
  t.kind = top.object ? JSONTokenKind::EndObject : JSONTokenKind::EndArray;
  stack_.pop_back();
  return Ok();
}

// Inline too: in deep documents nearly every token is a bracket.
[[gnu::always_inline]] inline Status JSONTokenizer::Value(JSONToken& t) {
  if (pos_ >= s_.size()) return Eof();
  const std::size_t start = pos_;
  switch (s_[pos_]) {
    case '{':
    case '[': {
      const bool object = s_[pos_] == '{';
      ++pos_;
      stack_.push_back(Frame{object, State::AfterOpen});
      t.kind = object ? JSONTokenKind::BeginObject : JSONTokenKind::BeginArray;
      return Ok();
    }
    case '"':
      t.kind = JSONTokenKind::String;
      return String(t);
    case 't':
      t.kind = JSONTokenKind::True;
      return Literal("true");
    case 'f':
      t.kind = JSONTokenKind::False;
      return Literal("false");
    case 'n':
      t.kind = JSONTokenKind::Null;
      return Literal("null");
    default:
      if (s_[pos_] != '-' && !JsonTokIsDigit(s_[pos_])) return Invalid("looking for beginning of value");
      // Number reads its first byte without a bounds check and relies on the test above for a
      // minus or a digit.
      VELMOR_TRY(Number());
      t.kind = JSONTokenKind::Number;
      t.text.assign(s_.substr(start, pos_ - start));
      return Ok();
  }
}

// Goes byte by byte so that the error names the first wrong character: trux reports x where e was
// expected, while tru is an unexpected end. Whatever follows the word is left to the next Read.
Status JSONTokenizer::Literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != w) {
      return Invalid(fmt::format("in literal {} (expecting {})", word, JsonTokQuoteChar(static_cast<unsigned char>(w))));
    }
    ++pos_;
  }
  return Ok();
}

Status JSONTokenizer::Number() {
  if (s_[pos_] == '-') {
    ++pos_;
    if (pos_ >= s_.size()) return Eof();
    if (!JsonTokIsDigit(s_[pos_])) return Invalid("in numeric literal");
  }
  // A leading zero stands alone: 01 yields the number 0 with the cursor on 1, which inside an
  // array then fails as a character after an array element.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < s_.size() && JsonTokIsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size()) return Eof();
    if (!JsonTokIsDigit(s_[pos_])) return Invalid("after decimal point in numeric literal");
    while (pos_ < s_.size() && JsonTokIsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) return Eof();
    if (!JsonTokIsDigit(s_[pos_])) return Invalid("in exponent of numeric literal");
    while (pos_ < s_.size() && JsonTokIsDigit(s_[pos_])) ++pos_;
  }
  return Ok();
}

Status JSONTokenizer::String(JSONToken& t) {
  std::string& out = t.text;
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  for (;;) {
    // Copy the run of plain bytes at once.
    std::size_t run = pos_;
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= s_.size()) return Eof();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      t.raw = s_.substr(start, pos_ - start);
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Invalid("in string literal");
    if (c >= 0x80) {
      auto [r, w] = DecodeRune(s_.substr(pos_));
      // The width tells a malformed byte from a U+FFFD really written in the input, which takes
      // three bytes and is copied unchanged.
      if (r == 0xFFFD && w == 1) {
        t.escaped = true;
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s_.substr(pos_, w));
      }
      pos_ += w;
      continue;
    }
    // A backslash escape.
    t.escaped = true;
    ++pos_;
    if (pos_ >= s_.size()) return Eof();
    char simple = 0;
    switch (s_[pos_]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return Invalid("in string escape code");
    }
    ++pos_;
    if (simple != 0) {
      out.push_back(simple);
      continue;
    }
    auto hex4 = [&](char32_t& r) -> Status {
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= s_.size()) return Eof();
        const int h = JsonTokHexVal(s_[pos_]);
        if (h < 0) return Invalid("in \\u hexadecimal character escape");
        r = (r << 4) | static_cast<char32_t>(h);
        ++pos_;
      }
      return Ok();
    };
    char32_t r = 0;
    VELMOR_TRY(hex4(r));
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate pairs only with an escaped low one that follows.
      if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        const std::size_t save = pos_;
        pos_ += 2;
        char32_t lo = 0;
        VELMOR_TRY(hex4(lo));
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          r = 0xFFFD;
          pos_ = save;
        }
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    AppendRune(out, r);
  }
}

}  // namespace velmor::base
