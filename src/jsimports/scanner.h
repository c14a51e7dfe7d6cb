// The JavaScript token scanner under the SDK import analysis. It does not
// parse: it finds just enough of the language (comments, strings,
// templates with their substitutions, regular expressions, identifiers,
// numbers) that no text inside a string, comment or regular expression
// can be taken for code, and gives up on anything it cannot scan with
// certainty, which the analysis then treats as a load it cannot rule out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::jsimports {

enum class TokenKind : std::uint8_t {
  kIdentifier = 0,  // keywords included
  kNumber = 1,
  kRegex = 2,
  kString = 3,
  kTemplate = 4,
  kPunct = 5,  // exactly one source byte
};

// Kept at 16 bytes: a 16 MiB module holds up to a million of them, and
// the later passes walk them several times. Text lives in the source
// unless an escape or a substitution made it differ from any slice.
struct Token {
  std::uint32_t begin = 0;  // source offset of the token's first byte
  std::uint32_t end = 0;    // one past its last byte
  std::uint32_t text = kNoText;
  TokenKind kind = TokenKind::kPunct;
  bool escaped = false;    // an escape sequence produced part of the text
  bool ambiguous = false;  // a template with a substitution: text is not the value

  static constexpr std::uint32_t kNoText = UINT32_MAX;
};
static_assert(sizeof(Token) == 16);

// One module's tokens. The source must outlive the list.
class TokenList {
 public:
  std::size_t size() const { return tokens_.size(); }
  const Token& operator[](std::size_t i) const { return tokens_[i]; }
  TokenKind kind(std::size_t i) const { return tokens_[i].kind; }

  // Identifiers, strings and templates: the decoded text. Numbers: the
  // source bytes. Regular expressions: empty. Punctuation: the byte as a
  // code point U+0000 to U+00FF in UTF-8, so a byte above 0x7F never
  // equals an ASCII punctuator.
  std::string_view Text(std::size_t i) const;

  bool IsPunct(std::size_t i, char c) const {
    return tokens_[i].kind == TokenKind::kPunct && source_[tokens_[i].begin] == c;
  }
  bool IsIdent(std::size_t i) const { return tokens_[i].kind == TokenKind::kIdentifier; }
  bool IsIdent(std::size_t i, std::string_view name) const { return IsIdent(i) && Text(i) == name; }
  // A string, or a template (ambiguous or not).
  bool IsStringLike(std::size_t i) const {
    return tokens_[i].kind == TokenKind::kString || tokens_[i].kind == TokenKind::kTemplate;
  }

  std::string_view source() const { return source_; }

 private:
  friend class Scanner;
  std::string_view source_;
  std::vector<Token> tokens_;
  std::vector<std::string> texts_;
};

struct ScanResult {
  TokenList tokens;
  // The source could not be scanned with certainty, or held more tokens
  // than the limit; the tokens are then incomplete and must be ignored.
  bool failed = false;
};

// More tokens than this fails the scan; it bounds memory and every later
// pass over the tokens.
inline constexpr std::size_t kMaxTokens = std::size_t{1} << 20;

// Scans source from its first byte. Scanning stops as soon as the list
// exceeds max_tokens, which gives the same answer as counting afterwards
// without holding the excess. Sources of 4 GiB or more fail.
ScanResult Scan(std::string_view source, std::size_t max_tokens = kMaxTokens);

}  // namespace velmor::jsimports
