/*
 * Checks a TOML text in one forward pass and reports each table header and key/value pair as byte
 * spans, without building values. Run reads one expression at a time through header or keyValue,
 * has endOfLine consume the rest of the line, and then calls the visitor. The reading methods
 * share the cursor pos_ and leave it just past what they read; the first error ends the scan. Keys
 * are decoded into their parts, while string values are checked and dropped. ScanToml,
 * ScanTomlForDecoder and ScanTomlAll differ only in what they gather from that pass.
 */
#include "agentfiles/toml_scan.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace velmor::agentfiles {

namespace toml_scan {

// Hostile input must not recurse the stack away through nested arrays.
constexpr int kMaxNesting = 256;

// Bytes of 0x80 and above match neither this nor isScalar, which is how non-ASCII text outside
// strings and comments gets refused.
bool isBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters of numbers, booleans, infinities and dates.
bool isScalar(char c) { return isBare(c) || c == '+' || c == '.' || c == ':'; }

// cp must be at most 0x10FFFF and no surrogate, which escape checks before the call. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  // trimEnds, when given, gathers the offsets ScanTomlForDecoder gives.
  explicit Scanner(std::string_view text, std::vector<std::size_t>* trimEnds = nullptr)
      : s_(text), trimEnds_(trimEnds) {}

  // Meant for one call per Scanner, as pos_ is not rewound. When visit returns false the scan ends
  // with success, and the text after that point stays unchecked.
  base::Status Run(const std::function<bool(const TomlExpr&)>& visit) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (true) {
      skipBlanks();
      if (atEnd()) return base::Ok();
      char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\r') {
        VELMOR_TRY(newline());
        continue;
      }
      if (c == '#') {
        skipComment();
        continue;
      }
      TomlExpr e;
      e.line.begin = pos_;
      if (c == '[') {
        VELMOR_TRY(header(e));
      } else {
        VELMOR_TRY(keyValue(e));
      }
      VELMOR_TRY(endOfLine());
      // endOfLine has consumed the line break, so the line span covers a trailing comment and the
      // break, but not the blanks before the expression.
      e.line.end = pos_;
      if (!visit(e)) return base::Ok();
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  // Gives NUL past the end, so comparing with punctuation needs no bounds check; where the end
  // matters, atEnd tells it from a NUL in the text.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  std::unexpected<base::Error> fail(std::string_view what) const { return failAt(pos_, what); }
  std::unexpected<base::Error> failAt(std::size_t at, std::string_view what) const {
    at = std::min(at, s_.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    // The search starts one before at, so an error on a line feed belongs to the line it ends.
    // With at 0 nothing lies before, and the column is set to 1 below.
    std::size_t lineStart = s_.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
    std::size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
    if (at == 0) column = 1;
    return base::Failf("toml: line {}, column {}: {}", line, column, what);
  }

  void skipBlanks() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  void skipComment() {
    while (!atEnd() && s_[pos_] != '\n') ++pos_;
    // A CRLF line end leaves its CR in the comment; the LF ends the line.
  }

  base::Status newline() {
    if (peek() == '\n') {
      ++pos_;
      return base::Ok();
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return base::Ok();
    }
    return fail("expected a line break");
  }

  // Blanks, line breaks and comments, as arrays allow between elements.
  base::Status skipSpaceInArray() { return skipSpaceAndLines(true); }

  // Blanks and line breaks, and comments where they may stand.
  base::Status skipSpaceAndLines(bool comments) {
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos_;
      } else if (c == '\r') {
        VELMOR_TRY(newline());
      } else if (c == '#' && comments) {
        skipComment();
      } else {
        break;
      }
    }
    return base::Ok();
  }

  base::Status endOfLine() {
    skipBlanks();
    if (atEnd()) return base::Ok();
    if (peek() == '#') skipComment();
    if (atEnd()) return base::Ok();
    if (peek() == '\n' || peek() == '\r') return newline();
    return fail("expected the end of the line");
  }

  base::Status header(TomlExpr& e) {
    ++pos_;
    e.kind = TomlExprKind::kTable;
    if (peek() == '[') {
      ++pos_;
      e.kind = TomlExprKind::kArrayTable;
    }
    skipBlanks();
    e.key_span.begin = pos_;
    VELMOR_TRY(key(e.key));
    e.key_span.end = pos_;
    skipBlanks();
    if (peek() != ']') return fail("expected ']' after a table name");
    ++pos_;
    if (e.kind == TomlExprKind::kArrayTable) {
      if (peek() != ']') return fail("expected ']]' after an array-of-tables name");
      ++pos_;
    }
    return base::Ok();
  }

  base::Status keyValue(TomlExpr& e) {
    e.kind = TomlExprKind::kKeyValue;
    e.key_span.begin = pos_;
    VELMOR_TRY(key(e.key));
    e.key_span.end = pos_;
    skipBlanks();
    if (peek() != '=') return fail("expected '=' after a key");
    ++pos_;
    skipBlanks();
    // For k = 1 # c the key span is 0 to 1 and the value span 4 to 5, since scalar stops at the
    // blank.
    e.value_span.begin = pos_;
    VELMOR_ASSIGN(e.value_kind, value(0));
    e.value_span.end = pos_;
    return base::Ok();
  }

  // A dotted key; pos_ ends after its last part (blanks after it are left).
  base::Status key(std::vector<std::string>& parts) {
    while (true) {
      std::string part;
      VELMOR_TRY(simpleKey(part));
      parts.push_back(std::move(part));
      // Blanks may surround a dot, so the scan looks past them and goes back when no dot follows.
      // In a . b = 1 the key ends at offset 5, right after b.
      std::size_t end = pos_;
      skipBlanks();
      if (peek() != '.') {
        pos_ = end;
        return base::Ok();
      }
      ++pos_;
      skipBlanks();
    }
  }

  // Quoted keys may be empty, bare ones may not. Triple quotes have no meaning here: the first two
  // read as an empty key, and the caller then refuses the third.
  base::Status simpleKey(std::string& out) {
    char c = peek();
    if (c == '"') return basicString(out);
    if (c == '\'') return literalString(out);
    std::size_t start = pos_;
    while (!atEnd() && isBare(s_[pos_])) ++pos_;
    if (pos_ == start) return atEnd() ? fail("expected a key") : fail("invalid character in a key");
    out.assign(s_.substr(start, pos_ - start));
    return base::Ok();
  }

  base::Result<TomlValueKind> value(int depth) {
    // Arrays and inline tables count together, from 0 at the outermost value, so depth 256 passes
    // and 257 fails.
    if (depth > kMaxNesting) return fail("values nested too deeply");
    char c = peek();
    if (c == '"') {
      if (s_.substr(pos_).starts_with("\"\"\"")) {
        VELMOR_TRY(multiLine('"'));
        return TomlValueKind::kMultiLineBasicString;
      }
      std::string ignored;
      VELMOR_TRY(basicString(ignored));
      return TomlValueKind::kBasicString;
    }
    if (c == '\'') {
      if (s_.substr(pos_).starts_with("'''")) {
        VELMOR_TRY(multiLine('\''));
        return TomlValueKind::kMultiLineLiteralString;
      }
      std::string ignored;
      VELMOR_TRY(literalString(ignored));
      return TomlValueKind::kLiteralString;
    }
    if (c == '[') {
      VELMOR_TRY(array(depth));
      return TomlValueKind::kArray;
    }
    if (c == '{') {
      VELMOR_TRY(inlineTable(depth));
      return TomlValueKind::kInlineTable;
    }
    VELMOR_TRY(scalar());
    return TomlValueKind::kScalar;
  }

  // Accepts a run of scalar characters without asking whether they form a number, boolean or date,
  // so kScalar promises no valid value: 1.2.3 passes here.
  base::Status scalar() {
    std::size_t start = pos_;
    while (!atEnd() && isScalar(s_[pos_])) ++pos_;
    if (pos_ == start) return atEnd() ? fail("expected a value") : fail("invalid character in a value");
    // A date and a time may stand apart with one blank: 1979-05-27 07:32:00.
    std::string_view tok = s_.substr(start, pos_ - start);
    // Or with a "T", which a digit must follow: the decoder's library
    // assumes one there.
    if (tok.size() > 10 && tok[4] == '-' && tok[7] == '-' && (tok[10] == 'T' || tok[10] == 't') &&
        (tok.size() == 11 || !isDigit(tok[11]))) {
      return failAt(start + 11, "expected a time after the date");
    }
    // The size test comes first because it guards the indexing. Requiring two digits and a colon
    // leaves other text after the blank to the caller: in 1979-05-27 # note the value ends with
    // the date.
    if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && peek() == ' ' && isDigit(peek(1)) && isDigit(peek(2)) &&
        peek(3) == ':') {
      ++pos_;
      while (!atEnd() && isScalar(s_[pos_])) ++pos_;
    }
    return base::Ok();
  }

  base::Status array(int depth) {
    ++pos_;
    while (true) {
      // Going round again after a comma lets the bracket follow it, so [1, ] is accepted, while
      // [,] fails in value.
      VELMOR_TRY(skipSpaceInArray());
      if (atEnd()) return fail("unterminated array");
      if (peek() == ']') {
        ++pos_;
        return base::Ok();
      }
      VELMOR_TRY(value(depth + 1));
      VELMOR_TRY(skipSpaceInArray());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return base::Ok();
      }
      return atEnd() ? fail("unterminated array") : fail("expected ',' or ']' in an array");
    }
  }

  base::Status inlineTable(int depth) {
    ++pos_;
    skipBlanks();
    // The empty table is handled here, before the loop, so after a comma a key must follow and
    // {a=1,} is refused. Only blanks are skipped between the parts, so a line break can stand only
    // inside a nested value.
    if (peek() == '}') {
      ++pos_;
      return base::Ok();
    }
    while (true) {
      skipBlanks();
      std::vector<std::string> ignored;
      VELMOR_TRY(key(ignored));
      skipBlanks();
      if (peek() != '=') return fail("expected '=' after a key");
      ++pos_;
      skipBlanks();
      VELMOR_TRY(value(depth + 1));
      skipBlanks();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return base::Ok();
      }
      return atEnd() ? fail("unterminated inline table") : fail("expected ',' or '}' in an inline table");
    }
  }

  base::Status literalString(std::string& out) {
    std::size_t start = ++pos_;
    while (!atEnd() && s_[pos_] != '\'') {
      if (s_[pos_] == '\n' || s_[pos_] == '\r') return fail("line break in a single-line string");
      ++pos_;
    }
    if (atEnd()) return failAt(start - 1, "unterminated string");
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return base::Ok();
  }

  base::Status basicString(std::string& out) {
    std::size_t open = pos_++;
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return base::Ok();
      }
      if (c == '\n' || c == '\r') return fail("line break in a single-line string");
      if (c == '\\') {
        VELMOR_TRY(escape(out));
        continue;
      }
      out += c;
      ++pos_;
    }
    return failAt(open, "unterminated string");
  }

  base::Status escape(std::string& out) {
    std::size_t at = pos_;
    ++pos_;
    char e = peek();
    ++pos_;
    switch (e) {
      case 'b': out += '\b'; return base::Ok();
      case 't': out += '\t'; return base::Ok();
      case 'n': out += '\n'; return base::Ok();
      case 'f': out += '\f'; return base::Ok();
      case 'r': out += '\r'; return base::Ok();
      case '"': out += '"'; return base::Ok();
      case '\\': out += '\\'; return base::Ok();
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        if (pos_ + n > s_.size()) return failAt(at, "short unicode escape");
        uint32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          char h = s_[pos_ + i];
          uint32_t d;
          if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
          else return failAt(at, "invalid unicode escape");
          cp = cp * 16 + d;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return failAt(at, "unicode escape is no scalar value");
        pos_ += n;
        appendUTF8(out, cp);
        return base::Ok();
      }
      default:
        return failAt(at, "invalid escape");
    }
  }

  // A multi-line string opened by three quotes; up to two more quotes may
  // end its content before the closing three.
  base::Status multiLine(char q) {
    std::size_t open = pos_;
    pos_ += 3;
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == '\\' && q == '"') {
        VELMOR_TRY(multiLineEscape());
        continue;
      }
      if (c == q && peek(1) == q && peek(2) == q) {
        // Counting stops at six, enough to tell five from too many. A run of five is two quotes of
        // content and the closing three.
        std::size_t run = 3;
        while (run < 6 && peek(run) == q) ++run;
        if (run > 5) return fail("too many quotes closing a multi-line string");
        pos_ += run;
        return base::Ok();
      }
      ++pos_;
    }
    return failAt(open, "unterminated multi-line string");
  }

  // A backslash in a multi-line basic string: an escape, or one that ends
  // its line and trims the blanks and line breaks after it.
  base::Status multiLineEscape() {
    const char e = peek(1);
    if (e != ' ' && e != '\t' && e != '\n' && e != '\r') {
      std::string ignored;
      return escape(ignored);
    }
    const std::size_t at = pos_++;
    skipBlanks();
    if (peek() != '\n' && peek() != '\r') return failAt(at, "a line-ending backslash must end its line");
    // A # here is string content, so comments must not be skipped.
    VELMOR_TRY(skipSpaceAndLines(false));
    // Offsets are gathered in rising order because pos_ only advances, and toml_decode::parse
    // relies on that when it copies the text between them. With the backslash at 8, a line feed at
    // 9 and two blanks, a non-ASCII character next is recorded as 12.
    if (trimEnds_ != nullptr && !atEnd() && static_cast<unsigned char>(s_[pos_]) >= 0x80) trimEnds_->push_back(pos_);
    return base::Ok();
  }

  std::string_view s_;
  std::vector<std::size_t>* trimEnds_;
  std::size_t pos_ = 0;
};

}  // namespace toml_scan

base::Status ScanToml(std::string_view text, const std::function<bool(const TomlExpr&)>& visit) {
  return toml_scan::Scanner(text).Run(visit);
}

base::Result<std::vector<std::size_t>> ScanTomlForDecoder(std::string_view text) {
  std::vector<std::size_t> out;
  VELMOR_TRY(toml_scan::Scanner(text, &out).Run([](const TomlExpr&) { return true; }));
  return out;
}

base::Result<std::vector<TomlExpr>> ScanTomlAll(std::string_view text) {
  std::vector<TomlExpr> out;
  // An error drops the expressions gathered so far, so the caller gets the whole list or none of
  // it.
  VELMOR_TRY(ScanToml(text, [&](const TomlExpr& e) {
    out.push_back(e);
    return true;
  }));
  return out;
}

// Adds no quotes, so the single part a.b and the two parts a and b both give a.b; the result
// cannot be split back into parts.
std::string JoinTomlKey(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace velmor::agentfiles
