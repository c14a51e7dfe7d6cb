// A scanner of a TOML document's top-level expressions that reports where
// each key and value stands in the input, for edits that must leave every
// other byte of a foreign file as it was. It checks the lexical structure
// it walks (strings, arrays, inline tables, keys) but is no validator:
// decode with TomlLookupString (toml_decode.h) for the document's meaning.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::agentfiles {

// A half-open byte range [begin, end) of the scanned text.
struct TomlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class TomlExprKind {
  kTable,       // [a.b]
  kArrayTable,  // [[a.b]]
  kKeyValue,    // a.b = value
};

enum class TomlValueKind {
  kNone,  // headers have no value
  kBasicString,
  kLiteralString,
  kMultiLineBasicString,
  kMultiLineLiteralString,
  kArray,
  kInlineTable,
  // Numbers, booleans and dates.
  kScalar,
};

inline bool IsTomlString(TomlValueKind k) {
  return k == TomlValueKind::kBasicString || k == TomlValueKind::kLiteralString ||
         k == TomlValueKind::kMultiLineBasicString || k == TomlValueKind::kMultiLineLiteralString;
}

struct TomlExpr {
  TomlExprKind kind = TomlExprKind::kKeyValue;
  // The key's parts, quoted parts decoded.
  std::vector<std::string> key;
  // From the first byte of the expression ("[" of a header, the key of a
  // pair) to the end of its line: after the line break, or the end of the
  // text on the last line. A trailing comment belongs to the line.
  TomlSpan line;
  // The key as written, dots and quotes included (for a header, the text
  // between the brackets without the blanks around it).
  TomlSpan key_span;
  // The value token of a pair, quotes and brackets included; empty for
  // headers.
  TomlSpan value_span;
  TomlValueKind value_kind = TomlValueKind::kNone;
};

// Calls visit for each top-level expression in order; visit returns false
// to stop early. A lexical error is "toml: line L, column C: <what>"
// (1-based, columns in bytes).
base::Status ScanToml(std::string_view text, const std::function<bool(const TomlExpr&)>& visit);

// Checks text as ScanToml does, for a decoder, and gives the offsets,
// ascending, of the non-ASCII characters that end the blanks and line
// breaks a line-ending backslash trims in a multi-line basic string. A
// decoder must not ask of those whether they are white space (see
// toml_decode.cpp).
base::Result<std::vector<std::size_t>> ScanTomlForDecoder(std::string_view text);

// Every top-level expression.
base::Result<std::vector<TomlExpr>> ScanTomlAll(std::string_view text);

// The key joined with "." as TOML writes dotted keys, each part as it
// decodes (no quoting): for matching against names such as
// "auto_review.extra_policy".
std::string JoinTomlKey(const std::vector<std::string>& parts);

}  // namespace velmor::agentfiles
