#include "jsimports/scanner.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmor::jsimports {

namespace scanner {

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
#include "jsimports/unicode_tables.inc"

template <std::size_t N>
bool InRanges(const CodePointRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  return it != std::begin(ranges) && c <= std::prev(it)->hi;
}

bool IsIdentifierStartRune(char32_t c) { return c == '_' || c == '$' || InRanges(kLetterRanges, c); }
bool IsIdentifierPartRune(char32_t c) { return IsIdentifierStartRune(c) || InRanges(kDecimalDigitRanges, c); }

// What each byte may be, looked up once per byte in the loops that run
// over most of a module.
enum : std::uint8_t {
  kSpaceByte = 1,
  kIdentStartByte = 2,
  kIdentPartByte = 4,
  kDigitByte = 8,
  kStringStopByte = 16,  // ends a run of plain string text
  kPlainPunctByte = 32,  // a token of its own that no rule of the scanner looks at
};
constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if ((c >= 9 && c <= 13) || c == ' ') t[c] |= kSpaceByte;
    if (start) t[c] |= kIdentStartByte | kIdentPartByte;
    if (digit) t[c] |= kDigitByte | kIdentPartByte;
    if (c == '"' || c == '\'' || c == '\\' || c == '\n' || c == '\r') t[c] |= kStringStopByte;
    constexpr std::string_view kRuled = "\"'`\\/.(){}";
    if (!start && !digit && t[c] == 0 && kRuled.find(static_cast<char>(c)) == std::string_view::npos) {
      t[c] |= kPlainPunctByte;
    }
  }
  return t;
}();

bool HasClass(unsigned char c, std::uint8_t cls) { return (kByteClasses[c] & cls) != 0; }

// The first line break at or after from, or the end.
std::size_t LineEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && s[from] != '\n' && s[from] != '\r') ++from;
  return from;
}

// The "*/" that closes a comment whose text starts at from: the slashes
// are few where the asterisks are many (a doc comment's margin).
std::size_t CommentClose(std::string_view s, std::size_t from) {
  for (std::size_t i = from + 1; i < s.size(); ++i) {
    const void* slash = std::memchr(s.data() + i, '/', s.size() - i);
    if (slash == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(slash) - s.data());
    if (s[i - 1] == '*') return i - 1;
  }
  return std::string_view::npos;
}
bool IsASCIIIdentStart(unsigned char c) { return HasClass(c, kIdentStartByte); }
bool IsDigit(unsigned char c) { return HasClass(c, kDigitByte); }
bool IsASCIIIdentPart(unsigned char c) { return HasClass(c, kIdentPartByte); }
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-8 texts of the bytes 0x80 to 0xFF taken as code points.
const std::array<std::array<char, 2>, 128>& HighByteTexts() {
  static const auto table = [] {
    std::array<std::array<char, 2>, 128> t{};
    for (int b = 0; b < 128; ++b) {
      t[b] = {static_cast<char>(0xC0 | ((0x80 + b) >> 6)), static_cast<char>(0x80 | ((0x80 + b) & 0x3F))};
    }
    return t;
  }();
  return table;
}

// At a backslash: \uXXXX or \u{X…} (at most 7 digits, at most U+10FFFF).
bool UnicodeEscape(std::string_view s, std::size_t pos, char32_t& out, std::size_t& next) {
  if (pos + 2 >= s.size() || s[pos + 1] != 'u') return false;
  if (s[pos + 2] == '{') {
    std::size_t close = s.find('}', pos + 3);
    if (close == std::string_view::npos || close > pos + 10 || close == pos + 3) return false;
    char32_t v = 0;
    for (std::size_t i = pos + 3; i < close; ++i) {
      int h = HexValue(static_cast<unsigned char>(s[i]));
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    if (v > 0x10FFFF) return false;
    out = v;
    next = close + 1;
    return true;
  }
  if (pos + 6 > s.size()) return false;
  char32_t v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexValue(static_cast<unsigned char>(s[i]));
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  out = v;
  next = pos + 6;
  return true;
}

bool IsOctalDigit(unsigned char c) { return c >= '0' && c <= '7'; }

// At a backslash inside a string or template: appends the decoded text.
// Strings outside strict code take octal escapes ("\100" is "@"): left
// undecoded, a specifier spelled with them would read as some other name
// and a load of the SDK would pass unseen. Templates have none.
bool StringEscape(std::string_view s, std::size_t pos, std::string& out, std::size_t& next, bool octal) {
  if (pos + 1 >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[pos + 1]);
  if (octal && IsOctalDigit(c)) {
    // Up to three digits from 0-3 on, up to two from 4-7 on: at most 0377.
    std::size_t end = pos + 2;
    std::size_t most = pos + 1 + (c <= '3' ? 3 : 2);
    char32_t v = 0;
    for (std::size_t i = pos + 1; i < most && i < s.size() && IsOctalDigit(static_cast<unsigned char>(s[i])); ++i) {
      v = v * 8 + static_cast<char32_t>(s[i] - '0');
      end = i + 1;
    }
    AppendUTF8(out, v);
    next = end;
    return true;
  }
  if (c >= 0x80) {
    // The escaped character is the whole UTF-8 sequence, not its first
    // byte; U+2028 and U+2029 end a line, which the backslash continues.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    length = std::min(length, s.size() - (pos + 1));
    std::string_view character = s.substr(pos + 1, length);
    if (character != "\xE2\x80\xA8" && character != "\xE2\x80\xA9") out += character;
    next = pos + 1 + length;
    return true;
  }
  switch (c) {
    case '\r':
      next = pos + 2 < s.size() && s[pos + 2] == '\n' ? pos + 3 : pos + 2;
      return true;
    case '\n': next = pos + 2; return true;
    case '0': out += '\0'; next = pos + 2; return true;
    case 'b': out += '\b'; next = pos + 2; return true;
    case 'f': out += '\f'; next = pos + 2; return true;
    case 'n': out += '\n'; next = pos + 2; return true;
    case 'r': out += '\r'; next = pos + 2; return true;
    case 't': out += '\t'; next = pos + 2; return true;
    case 'v': out += '\v'; next = pos + 2; return true;
    case 'x': {
      if (pos + 4 > s.size()) return false;
      int h1 = HexValue(static_cast<unsigned char>(s[pos + 2]));
      int h2 = HexValue(static_cast<unsigned char>(s[pos + 3]));
      if (h1 < 0 || h2 < 0) return false;
      AppendUTF8(out, static_cast<char32_t>(h1 * 16 + h2));
      next = pos + 4;
      return true;
    }
    case 'u': {
      char32_t v;
      if (!UnicodeEscape(s, pos, v, next)) return false;
      AppendUTF8(out, v);
      return true;
    }
    default:
      AppendUTF8(out, c);
      next = pos + 2;
      return true;
  }
}

bool IsRegexKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"do",   "in",    "new",   "case",   "else",   "void",   "await",
                                                 "throw", "yield", "delete", "return", "typeof", "instanceof"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

bool IsControlKeyword(std::string_view w) {
  return w == "if" || w == "for" || w == "with" || w == "catch" || w == "while" || w == "switch";
}

}  // namespace scanner

using namespace scanner;

std::string_view TokenList::Text(std::size_t i) const {
  const Token& t = tokens_[i];
  if (t.text != Token::kNoText) return texts_[t.text];
  switch (t.kind) {
    case TokenKind::kRegex: return {};
    case TokenKind::kString:
    case TokenKind::kTemplate: return source_.substr(t.begin + 1, t.end - t.begin - 2);
    case TokenKind::kPunct: {
      unsigned char b = static_cast<unsigned char>(source_[t.begin]);
      if (b < 0x80) return source_.substr(t.begin, 1);
      const auto& hi = HighByteTexts()[b - 0x80];
      return {hi.data(), 2};
    }
    default: return source_.substr(t.begin, t.end - t.begin);
  }
}

// Substitutions nest templates inside code inside templates without
// bound, so the scanner keeps its own stack of frames instead of
// recursing: a module of nothing but "`${" must not exhaust the C stack.
class Scanner {
 public:
  Scanner(std::string_view source, std::size_t max_tokens) : s_(source), max_tokens_(max_tokens) {
    out_.tokens.source_ = source;
    // Minified code runs to one token per five or six bytes; growing the
    // list would copy it, while pages reserved and never touched cost
    // nothing.
    out_.tokens.tokens_.reserve(std::min(source.size() / 4, max_tokens == SIZE_MAX ? max_tokens : max_tokens + 1));
  }

  ScanResult Run() {
    if (s_.size() >= UINT32_MAX) {
      out_.failed = true;
      return std::move(out_);
    }
    if (s_.starts_with("#!")) {
      pos_ = LineEnd(s_, 0);
    }
    while (!out_.failed) {
      if (!frames_.empty() && !frames_.back().in_code) {
        StepTemplate();
        continue;
      }
      if (pos_ >= s_.size()) {
        if (!frames_.empty()) out_.failed = true;  // a substitution still open
        break;
      }
      StepCode();
    }
    return std::move(out_);
  }

 private:
  // One open template; while in_code, the scanner is inside one of its
  // substitutions. Code outside every template needs no frame.
  struct Frame {
    std::uint32_t token = 0;     // its placeholder token
    std::uint32_t text_off = 0;  // where its text starts in pending_
    std::uint32_t seg = 0;       // start of the literal part being read
    std::uint32_t braces = 0;    // in the substitution: braces opened and not yet closed
    bool in_code = false;
    bool escaped = false;
    bool ambiguous = false;
    bool line_ends = false;  // a CR or CRLF in its text, which reads as LF
  };

  std::vector<Token>& toks() { return out_.tokens.tokens_; }

  [[gnu::always_inline]] void Emit(Token t) {
    toks().push_back(t);
    if (toks().size() > max_tokens_) out_.failed = true;
  }

  std::uint32_t StoreText(std::string text) {
    out_.tokens.texts_.push_back(std::move(text));
    return static_cast<std::uint32_t>(out_.tokens.texts_.size() - 1);
  }

  void Punct() {
    PunctAt(pos_);
    ++pos_;
  }

  // The one-byte token at pos; a ")" is paired with its "(" as it comes,
  // for the slash after it.
  void PunctAt(std::size_t pos) {
    char c = s_[pos];
    if (c == '(') {
      parens_.push_back(static_cast<std::uint32_t>(toks().size()));
    } else if (c == ')') {
      if (parens_.empty()) {
        last_close_open_ = -1;
      } else {
        last_close_open_ = parens_.back();
        parens_.pop_back();
      }
    }
    Emit(Token{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(pos + 1), Token::kNoText,
               TokenKind::kPunct});
  }

  bool CanStartRegex() const {
    const TokenList& list = out_.tokens;
    if (list.size() == 0) return true;
    std::size_t last = list.size() - 1;
    switch (list.kind(last)) {
      case TokenKind::kPunct: {
        char c = s_[list[last].begin];
        if (c == ')') {
          // The "(" matching the last ")" must follow a control keyword.
          if (last_close_open_ <= 0) return false;
          std::size_t before = static_cast<std::size_t>(last_close_open_) - 1;
          return list.IsIdent(before) && IsControlKeyword(list.Text(before));
        }
        return c != '.' && c != ']' && c != '}';
      }
      case TokenKind::kIdentifier: return IsRegexKeyword(list.Text(last));
      default: return false;
    }
  }

  void StepCode() {
    const std::size_t n = s_.size();
    const char* s = s_.data();
    // Blanks, plain ASCII names and the punctuation that opens no string,
    // comment, template or block make up most of a module: they are read
    // in one loop, the position held in a register (a store to pos_ might
    // alias the bytes read).
    std::size_t pos = pos_;
    for (;;) {
      while (HasClass(static_cast<unsigned char>(s[pos]), kSpaceByte)) {
        if (++pos == n) {
          pos_ = pos;
          return;
        }
      }
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (IsASCIIIdentStart(c)) {
        // The escape-aware loop only where a backslash appears.
        std::size_t end = pos + 1;
        while (end < n && IsASCIIIdentPart(static_cast<unsigned char>(s[end]))) ++end;
        if (end < n && s[end] == '\\') {
          pos_ = pos;
          return Identifier();
        }
        Emit(Token{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end), Token::kNoText,
                   TokenKind::kIdentifier});
        pos = end;
      } else if (HasClass(c, kPlainPunctByte) || c == '(' || c == ')' ||
                 (c == '.' && !(pos + 1 < n && IsDigit(static_cast<unsigned char>(s[pos + 1]))))) {
        PunctAt(pos++);
      } else {
        break;
      }
      if (pos == n || out_.failed) {
        pos_ = pos;
        return;
      }
    }
    pos_ = pos;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '/' && pos_ + 1 < n) {
      char d = s_[pos_ + 1];
      if (d == '*') {
        std::size_t close = CommentClose(s_, pos_ + 2);
        if (close == std::string_view::npos) {
          out_.failed = true;
          return;
        }
        pos_ = close + 2;
        return;
      }
      if (d == '/') {
        pos_ = LineEnd(s_, pos_ + 2);
        return;
      }
      if (CanStartRegex() && Regex()) return;
      Punct();
      return;
    }
    if (c == '"' || c == '\'') return String(static_cast<char>(c));
    if (IsASCIIIdentStart(c) || c == '\\') return Identifier();
    if (IsDigit(c) || (c == '.' && pos_ + 1 < n && IsDigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      return Number();
    }
    if (c == '`') return OpenTemplate();
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (c == '{') {
        ++f.braces;
      } else if (c == '}') {
        if (f.braces == 0) {
          ++pos_;
          f.in_code = false;
          f.seg = static_cast<std::uint32_t>(pos_);
          return;
        }
        --f.braces;
      }
    }
    Punct();
  }

  void Identifier() {
    std::size_t start = pos_;
    std::string buf;
    bool escaped = false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      bool first = pos_ == start;
      if (c == '\\') {
        char32_t cp;
        std::size_t next;
        if (!UnicodeEscape(s_, pos_, cp, next) || !(first ? IsIdentifierStartRune(cp) : IsIdentifierPartRune(cp))) {
          out_.failed = true;
          return;
        }
        if (!escaped) buf.assign(s_.substr(start, pos_ - start));
        escaped = true;
        AppendUTF8(buf, cp);
        pos_ = next;
        continue;
      }
      if (!(first ? IsASCIIIdentStart(c) : IsASCIIIdentPart(c))) break;
      if (escaped) buf += static_cast<char>(c);
      ++pos_;
    }
    if (pos_ == start) {
      out_.failed = true;
      return;
    }
    Token t{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_), Token::kNoText,
            TokenKind::kIdentifier};
    if (escaped) {
      t.escaped = true;
      t.text = StoreText(std::move(buf));
    }
    Emit(t);
  }

  void Number() {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (IsASCIIIdentPart(c) || c == '.') {
        ++pos_;
      } else if ((c == '+' || c == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')) {
        ++pos_;
      } else {
        break;
      }
    }
    Emit(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_), Token::kNoText,
               TokenKind::kNumber});
  }

  // At a slash that may start a regular expression; false leaves the
  // position at the slash.
  //
  // A failed scan reads to the line's end, and every later slash of that
  // line may try again: one line of "x = /[" repeated would be read once
  // per slash. Two scans that reach the same byte both inside or both
  // outside a class read the same from there on, so a scan starting at a
  // slash within the failed one's reach ends as that one did unless it
  // closes before the two meet. They meet at once when the failed scan was
  // outside a class there, else at the next bracket either reads: up to
  // there this scan may still close, and past it, it fails unread. Each
  // byte of a line is read so at most twice.
  bool Regex() {
    std::size_t i = pos_ + 1;
    bool in_class = false;
    const bool within_failed = pos_ > failed_from_ && pos_ < failed_end_;
    if (within_failed) {
      auto after = std::upper_bound(failed_brackets_.begin(), failed_brackets_.end(), pos_);
      if (after == failed_brackets_.begin() || s_[*(after - 1)] != '[') return false;
    } else {
      brackets_.clear();
    }
    for (;;) {
      if (i >= s_.size() || s_[i] == '\n' || s_[i] == '\r') {
        if (!within_failed) {
          failed_from_ = pos_;
          failed_end_ = std::min(i, s_.size());
          failed_brackets_.swap(brackets_);
        }
        return false;
      }
      char c = s_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '[' || c == ']') {
        if (within_failed) return false;
        in_class = c == '[';
        brackets_.push_back(static_cast<std::uint32_t>(i));
      } else if (c == '/' && !in_class) {
        break;
      }
      ++i;
    }
    ++i;
    while (i < s_.size() && IsASCIIIdentPart(static_cast<unsigned char>(s_[i]))) ++i;
    Emit(Token{static_cast<std::uint32_t>(pos_), static_cast<std::uint32_t>(i), Token::kNoText, TokenKind::kRegex});
    pos_ = i;
    return true;
  }

  void String(char quote) {
    std::size_t start = pos_++;
    std::string buf;
    bool escaped = false;
    std::size_t seg = pos_;
    for (;;) {
      if (pos_ >= s_.size()) {
        out_.failed = true;
        return;
      }
      char c = s_[pos_];
      if (!HasClass(static_cast<unsigned char>(c), kStringStopByte)) {
        ++pos_;
        continue;
      }
      if (c == quote) break;
      if (c == '\n' || c == '\r') {
        out_.failed = true;
        return;
      }
      if (c == '\\') {
        buf.append(s_.substr(seg, pos_ - seg));
        std::size_t next;
        if (!StringEscape(s_, pos_, buf, next, true)) {
          out_.failed = true;
          return;
        }
        escaped = true;
        pos_ = seg = next;
        continue;
      }
      ++pos_;
    }
    Token t{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_ + 1), Token::kNoText,
            TokenKind::kString};
    if (escaped) {
      buf.append(s_.substr(seg, pos_ - seg));
      t.escaped = true;
      t.text = StoreText(std::move(buf));
    }
    ++pos_;
    Emit(t);
  }

  void OpenTemplate() {
    Frame f;
    f.token = static_cast<std::uint32_t>(toks().size());
    f.text_off = static_cast<std::uint32_t>(pending_.size());
    Emit(Token{static_cast<std::uint32_t>(pos_), 0, Token::kNoText, TokenKind::kTemplate});
    ++pos_;
    f.seg = static_cast<std::uint32_t>(pos_);
    frames_.push_back(f);
  }

  // Reads a template's text up to its closing backtick or the next
  // substitution, which pushes a nested code frame.
  void StepTemplate() {
    Frame& f = frames_.back();
    std::size_t n = s_.size();
    while (pos_ < n) {
      char c = s_[pos_];
      if (c == '`') {
        Token& t = toks()[f.token];
        t.end = static_cast<std::uint32_t>(pos_ + 1);
        t.escaped = f.escaped;
        t.ambiguous = f.ambiguous;
        if (f.escaped || f.ambiguous || f.line_ends) {
          pending_.append(s_.substr(f.seg, pos_ - f.seg));
          t.text = StoreText(pending_.substr(f.text_off));
        }
        pending_.resize(f.text_off);
        ++pos_;
        frames_.pop_back();
        return;
      }
      if (c == '$' && pos_ + 1 < n && s_[pos_ + 1] == '{') {
        pending_.append(s_.substr(f.seg, pos_ - f.seg));
        f.ambiguous = true;
        f.in_code = true;
        f.braces = 0;
        pos_ += 2;
        return;
      }
      if (c == '\\') {
        pending_.append(s_.substr(f.seg, pos_ - f.seg));
        std::size_t next;
        if (!StringEscape(s_, pos_, pending_, next, false)) {
          out_.failed = true;
          return;
        }
        f.escaped = true;
        pos_ = next;
        f.seg = static_cast<std::uint32_t>(pos_);
        continue;
      }
      if (c == '\r') {
        pending_.append(s_.substr(f.seg, pos_ - f.seg));
        pending_ += '\n';
        f.line_ends = true;
        pos_ += pos_ + 1 < n && s_[pos_ + 1] == '\n' ? 2 : 1;
        f.seg = static_cast<std::uint32_t>(pos_);
        continue;
      }
      ++pos_;
    }
    out_.failed = true;
  }

  std::string_view s_;
  std::size_t max_tokens_;
  std::size_t pos_ = 0;
  ScanResult out_;
  std::vector<Frame> frames_;
  // Literal text of the open templates, innermost last.
  std::string pending_;
  // Open "(" tokens, and the "(" that matched the latest ")".
  std::vector<std::uint32_t> parens_;
  std::int64_t last_close_open_ = -1;
  // The latest regular expression scan that failed: from the slash at
  // failed_from_ to the line end or source end at failed_end_, with the
  // offsets of the class brackets it read, ascending. brackets_ gathers
  // those of the scan under way.
  std::size_t failed_from_ = 0;
  std::size_t failed_end_ = 0;
  std::vector<std::uint32_t> failed_brackets_;
  std::vector<std::uint32_t> brackets_;
};

ScanResult Scan(std::string_view source, std::size_t max_tokens) { return Scanner(source, max_tokens).Run(); }

}  // namespace velmor::jsimports
