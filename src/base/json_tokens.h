// A streaming JSON tokenizer: the one grammar of JSON text here. Parse,
// Indent and Compact (base/json.h) read through it, and so do readers that
// must see a document's structure as written (every key of every object,
// in order) before or instead of decoding it. It keeps no recursion:
// nesting costs a small frame each, bounded by the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmor::base {

enum class JSONTokenKind { BeginObject, EndObject, BeginArray, EndArray, String, Number, True, False, Null, End };

struct JSONToken {
  JSONTokenKind kind = JSONTokenKind::End;
  // A string's decoded text, or a number as written.
  std::string text;
  // The string is an object key.
  bool key = false;
  // A string as written between its quotes (a view into the input), and
  // whether text differs from it (escapes, invalid UTF-8 replaced).
  std::string_view raw;
  bool escaped = false;

  bool IsValueStart() const {
    return kind != JSONTokenKind::EndObject && kind != JSONTokenKind::EndArray && kind != JSONTokenKind::End;
  }
};

class JSONTokenizer {
 public:
  // text must outlive the tokenizer. Several top-level values may follow
  // each other; End comes after the last.
  explicit JSONTokenizer(std::string_view text) : s_(text) {}

  // The next token. Errors read as the kit's JSON reader words them
  // ("invalid character 'x' looking for beginning of value", "unexpected
  // end of JSON input"); once one is returned, every later call returns it.
  Result<JSONToken> Next();
  // Next into t, whose text keeps its room from one token to the next: for
  // readers that go through every token of large documents.
  Status Read(JSONToken& t);

  // Whether the current array or object has another element, or, at the
  // top level, whether anything but white space follows.
  bool More();

  // For a reader that wants one document: after its top-level value,
  // anything but white space is "invalid character 'x' after top-level
  // value".
  Status Finish();

  // Depth of the containers currently open.
  std::size_t Depth() const { return stack_.size(); }

  // The input offset just after the last token returned.
  std::size_t Offset() const { return pos_; }

 private:
  enum class State { AfterOpen, AfterKey, AfterValue };
  struct Frame {
    bool object;
    State state;
  };

  void SkipWS();
  std::unexpected<Error> Invalid(std::string_view context);
  std::unexpected<Error> Eof();
  Status Value(JSONToken& t);
  Status String(JSONToken& t);
  Status Literal(std::string_view word);
  Status Number();

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  Error failed_;
};

// The value whose first token first is (just returned by tokens), read on
// to its end as Parse reads a document (depth, numbers, repeated keys as
// opts say; allow_trailing_data does not apply): for readers that stream
// part of a document and take the rest as values. Errors as Parse words
// them.
Result<JSON> ReadValue(JSONTokenizer& tokens, JSONToken first, const ParseOptions& opts = {});

}  // namespace velmor::base
