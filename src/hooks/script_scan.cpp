#include <cstddef>
#include <string_view>

#include "hooks/mutation.h"

namespace velmor::hooks {

namespace script_scan {
namespace {

// A token's class and, for an identifier or a one-character token, its
// text; strings and comments are never looked into.
enum class TokenKind { kEnd, kIdentifier, kString, kChar };
struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;
};

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the source; every character is looked at a bounded number
// of times.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : src_(src) {}

  Token Next() {
    for (;;) {
      while (pos_ < src_.size() && space(src_[pos_])) ++pos_;
      if (pos_ >= src_.size()) return {};
      char c = src_[pos_];
      if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        skipLine();
        continue;
      }
      if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
        std::size_t close = src_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? src_.size() : close + 2;
        continue;
      }
      std::size_t start = pos_;
      if (identStart(c)) {
        while (pos_ < src_.size() && identChar(src_[pos_])) ++pos_;
        return {TokenKind::kIdentifier, src_.substr(start, pos_ - start)};
      }
      if (c == '"' || c == '\'') {
        // Ends at the closing quote or, unterminated, at the line's end.
        ++pos_;
        while (pos_ < src_.size() && src_[pos_] != c && src_[pos_] != '\n') {
          if (c == '"' && src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n') ++pos_;
          ++pos_;
        }
        if (pos_ < src_.size() && src_[pos_] == c) ++pos_;
        return {TokenKind::kString, src_.substr(start, pos_ - start)};
      }
      if (c == '`') {
        std::size_t close = src_.find('`', pos_ + 1);
        pos_ = close == std::string_view::npos ? src_.size() : close + 1;
        return {TokenKind::kString, src_.substr(start, pos_ - start)};
      }
      ++pos_;
      return {TokenKind::kChar, src_.substr(start, 1)};
    }
  }

  // Drops the rest of the line; the next token starts at its line feed.
  void skipLine() {
    std::size_t nl = src_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? src_.size() : nl;
  }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
};

bool writingCall(std::string_view name, const Token& previous) {
  if (name == "apply_patch" || name == "writeFile" || name == "writeFileSync") return true;
  bool method = previous.kind == TokenKind::kChar && previous.text == ".";
  return method && (name == "write_text" || name == "write_bytes");
}

}  // namespace
}  // namespace script_scan

bool scriptMutates(std::string_view source) {
  using script_scan::Token;
  using script_scan::TokenKind;
  script_scan::Tokenizer tokens(source);
  Token previous;
  for (Token t = tokens.Next(); t.kind != TokenKind::kEnd; t = tokens.Next()) {
    if (t.kind == TokenKind::kChar && t.text == "#") {
      tokens.skipLine();
      previous = t;
      continue;
    }
    if (t.kind == TokenKind::kIdentifier && script_scan::writingCall(t.text, previous)) {
      Token next = tokens.Next();
      if (next.kind == TokenKind::kChar && next.text == "(") return true;
      if (next.kind == TokenKind::kEnd) return false;
      // The token after the name is used up; the name stays the one
      // before whatever comes next.
    }
    previous = t;
  }
  return false;
}

}  // namespace velmor::hooks
