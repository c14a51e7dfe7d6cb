/*
 * Handles text as UTF-8 bytes and converts durations and timestamps to and from text. The text
 * half rests on DecodeRune, whose width is at least 1 on non-empty input, so loops that advance by
 * it always end; U+FFFD with width 1 marks an invalid byte. The time half turns calendar fields
 * into day counts and back. A Time is seconds and nanoseconds since 1970 plus an offset that
 * shifts the fields written out, not the instant. Adding and subtracting times saturates instead
 * of wrapping.
 */
#include "base/text.h"

#include "base/saturating_time.h"

#include <time.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

namespace velmor::base {

namespace {

constexpr char kTextHex[] = "0123456789abcdef";

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// ---------------------------------------------------------------- UTF-8

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // A real U+FFFD in the text decodes with width 3, so the width of 1 is what tells an invalid
  // byte apart.
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  // Width 0 is returned only here; a loop that advances by the width must not decode an empty
  // rest.
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2. For C3
  // A9, r starts as 3 and the loop below makes it 3 << 6 | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // A sequence cut short by the end of s is invalid from its first byte, and the bytes after it
  // are decoded on their own.
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!IsCont(b)) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 A0 80 is the first valid one with E0; E0 80 80 gives 0, below min
  // 0x800), surrogates, and F4 sequences past U+10FFFF.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n};
}

// A value that UTF-8 cannot carry is appended as U+FFFD, so the bytes added are valid whatever r
// is. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Each invalid byte counts as one, in step with how DecodeRune advances.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return n;
}

bool ValidUTF8(std::string_view s) {
  // Most text checked here is ASCII: its bytes are taken eight at a time.
  size_t i = 0;
  // A set high bit in a byte means it is not ASCII. The break leaves i at the start of that word,
  // which is a code point boundary because everything before it was ASCII; memcpy allows any
  // alignment.
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A run of invalid bytes gives a single U+FFFD: a, FF, FE, b becomes a, U+FFFD, b. A valid code
  // point ends the run.
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == 0xFFFD && w == 1) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
    } else {
      out.append(s.substr(i, w));
      in_bad = false;
    }
    i += w;
  }
  return out;
}

// ---------------------------------------------------------------- classes

bool IsSpace(char32_t r) {
  // These cases and the range below are Unicode's White_Space set; the zero width space U+200B is
  // not in it.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Controls are found by range, format characters such as U+200B by their Unicode category. The
// bound check keeps values that are not code points out of the table lookup.
bool IsControlOrFormat(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  if (r > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

// The plain space is the only separator that counts as printable. Others, such as U+00A0, fall to
// the default with controls, format characters and unassigned code points, and so Quote escapes
// them.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- quoting

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    // An invalid byte is written by its value, so it stays distinct from a real U+FFFD, which is
    // printable and is copied as it stands.
    if (r == 0xFFFD && w == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kTextHex[b >> 4]);
      out.push_back(kTextHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kTextHex[(r >> 4) & 0xF]);
            out.push_back(kTextHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kTextHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kTextHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- trimming and splitting

std::string TrimSpace(std::string_view s) {
  // Both ends are trimmed by whole code points, so a multi-byte space such as U+3000 goes as a
  // unit.
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = DecodeRune(s.substr(start));
    if (!IsSpace(r)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one code point: at most four bytes, ending at end.
    size_t b = end - 1;
    while (b > start && end - b < 4 && IsCont(static_cast<unsigned char>(s[b]))) --b;
    auto [r, w] = DecodeRune(s.substr(b, end - b));
    // With a followed by a stray 80, b steps back to the a, whose width of 1 does not reach end.
    // The 80 is then judged alone, is no space, and ends the trimming.
    if (b + w != end) {
      b = end - 1;  // not a whole sequence: the last byte alone is invalid
      r = 0xFFFD;
    }
    if (!IsSpace(r)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Start of the current field, or npos between fields; a run of whitespace therefore yields no
  // empty fields.
  size_t word = std::string_view::npos;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (word != std::string_view::npos) out.emplace_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += w;
  }
  // A field that reaches the end of s has no whitespace behind it to close it in the loop.
  if (word != std::string_view::npos) out.emplace_back(s.substr(word));
  return out;
}

namespace {

// Whether piece (one code point, or one stray byte) is one of chars.
bool InCutset(std::string_view piece, std::string_view chars) {
  // Pieces are compared as whole byte sequences, so a stray byte matches only the same stray byte
  // in chars, never part of a longer code point.
  for (size_t j = 0; j < chars.size();) {
    auto w = DecodeRune(chars.substr(j)).second;
    if (chars.substr(j, w) == piece) return true;
    j += w;
  }
  return false;
}

}  // namespace

// chars is a set, not a prefix: with "ab", "abbac" becomes "c". An empty set trims nothing.
std::string TrimLeft(std::string_view s, std::string_view chars) {
  size_t i = 0;
  while (i < s.size()) {
    auto w = DecodeRune(s.substr(i)).second;
    if (!InCutset(s.substr(i, w), chars)) break;
    i += w;
  }
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0) {
    size_t b = end - 1;
    while (b > 0 && end - b < 4 && IsCont(static_cast<unsigned char>(s[b]))) --b;
    // If the bytes from b do not decode to one code point that ends at end, the last byte is
    // matched alone. Trimming U+20AC therefore takes three bytes at a time and cannot cut a valid
    // code point in half.
    if (b + DecodeRune(s.substr(b, end - b)).second != end) b = end - 1;
    if (!InCutset(s.substr(b, end - b), chars)) break;
    end = b;
  }
  return std::string(s.substr(0, end));
}

// Takes off one occurrence at most: "aab" without the prefix "a" is "ab".
std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

// The suffix is one string here, not a set as in TrimRight: ".go" taken from "a.go.go" leaves
// "a.go".
std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator gives one piece per code point or stray byte, and needs its own loop
  // because find would match it at start without ever advancing. An empty s gives no pieces here,
  // but one empty piece when there is a separator.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      auto w = DecodeRune(s.substr(i)).second;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest is added even when empty, so n separators give n + 1 pieces: "a,,b," split at "," is
  // a, empty, b, empty.
  out.emplace_back(s.substr(start));
  return out;
}

// Joining what Split returned, with the same separator, gives the split text back.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte sequences lie outside A to Z, so the length and
// the validity of the text are kept.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII only, as ToLower; comparing without case beyond ASCII is done by EqualFold.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index, because equal letters can differ in width: k is one byte, the
  // KELVIN SIGN three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, wa] = DecodeRune(a.substr(i));
    auto [rb, wb] = DecodeRune(b.substr(j));
    bool bad_a = ra == 0xFFFD && wa == 1, bad_b = rb == 0xFFFD && wb == 1;
    // Invalid bytes are compared by value; as decoded they would all be U+FFFD, and two different
    // ones would pass for equal.
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[i] == b[j])) return false;
    } else if (ra != rb) {
      // Map both through upper then lower case so that the members of one
      // simple folding orbit (k, K, KELVIN SIGN; s, S, LONG S) meet.
      auto fold = [](char32_t r) {
        auto c = static_cast<utf8proc_int32_t>(r);
        return utf8proc_tolower(utf8proc_toupper(c));
      };
      if (fold(ra) != fold(rb)) return false;
    }
    i += wa;
    j += wb;
  }
  // Both texts must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

// ---------------------------------------------------------------- durations

namespace {

// Writes the fraction of v / 10^prec (".25", nothing when zero) in front
// of out's current start and returns v / 10^prec.
uint64_t PrependFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, and zeros are skipped until one is not zero. For v = 1500 and prec =
  // 3 two zeros are dropped, 5 and the point are pushed, and 1 is returned: 1.5 once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, uint64_t v) {
  // Zero needs its own digit, as the loop below would write none; 1h0m5s depends on it.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// time's own quoting in duration errors: bytes outside printable ASCII as \xNN.
std::string DurationQuote(std::string_view s) {
  std::string out = "\"";
  // Goes by bytes, not code points: the micro sign comes out as \xc2\xb5, where Quote would keep
  // it.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kTextHex[c >> 4]);
      out.push_back(kTextHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Below a second the text is one unit with a fraction, so 1500000 ns is 1.5ms. From a second on it
// is hours, minutes and seconds, where leading zero units are left out but inner ones stay: 3605 s
// is 1h0m5s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built back to front, then reversed.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // The negation is done unsigned because the magnitude of the smallest int64, 2^63, does not fit
  // an int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    rev.push_back('s');
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// Each turn of the loop takes one number with its unit and adds it to an unsigned total in
// nanoseconds; the sign is applied at the end. Only a bare 0 may lack a unit. Units may come in
// any order and repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // The magnitude of the smallest int64, one more than the largest. The total may reach it only
  // with a minus sign, which the last check enforces.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  auto invalid = [&] { return Failf("time: invalid duration {}", DurationQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit cannot wrap a uint64.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing once it would overflow.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && digit(s[i]); ++i) {
        // Surplus digits must still be consumed, so that s goes on at the unit; f and scale stay
        // as they are.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    // The unit is all that stands before the next digit or point, so 1h30m reads h, then m. A
    // blank would become part of the unit's name and make it unknown.
    if (i == 0) return Failf("time: missing unit in duration {}", DurationQuote(orig));
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      // Besides "us", the prefix may be the micro sign U+00B5 or the Greek letter U+03BC, which
      // look alike.
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1000000;
    } else if (unit_name == "s") {
      unit = 1000000000;
    } else if (unit_name == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_name == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Failf("time: unknown unit {} in duration {}", DurationQuote(unit_name), DurationQuote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, which adds 5 * 3.6e11 = 1.8e12 ns to the whole hour. What
      // lies below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Negating while unsigned lets a total of 2^63 become the smallest int64 without signed
  // overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------- time

namespace {

constexpr int64_t kNanos = 1000000000;

// C++ division rounds toward zero; this rounds down, so that remainders are not negative for
// instants before 1970. With b = 86400, a = -1 gives -1 and leaves 86399, the last second of the
// day before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end, where it does not shift
  // the other months.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // That date checks it: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day added. Second -1 gives 1969-12-31 23:59:59.
Civil CivilFromSeconds(int64_t sec) {
  int64_t days = FloorDiv(sec, 86400);
  int64_t rem = sec - days * 86400;
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the final one
  // of an era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. These belong to the
  // next calendar year, hence the m <= 2 added to the year below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table; MakeTime checks it before calling.
unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

std::string FormatTime(const Time& t, bool nanos) {
  // The offset is added before the split, so the fields show the time at that offset; the zone
  // written at the end lets a reader undo it.
  Civil c = CivilFromSeconds(t.UnixSeconds() + t.offset());
  std::string out;
  if (c.year < 0) {
    out = fmt::format("-{:04d}", -c.year);
  } else {
    out = fmt::format("{:04d}", c.year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  // 120000000 ns is written as .12. The test for zero also makes sure the loop that drops zeros
  // meets another digit.
  if (nanos && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = t.offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, so that both fields come from a positive number: -19800 gives
    // -05:30.
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
  }
  return out;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Whole seconds in nsec move into sec, so that nsec_ stays within 0 to 999999999 even before
  // 1970: Unix(0, -1) is second -1 with 999999999 ns. sec must be computed first, while nsec is
  // still whole.
  sec = SatAdd(sec, FloorDiv(nsec, kNanos));
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// An int64 of nanoseconds spans about 292 years either side of 1970; instants beyond saturate
// instead of wrapping.
int64_t Time::UnixNanos() const { return SatAdd(SatMul(sec_, kNanos), nsec_); }

std::chrono::system_clock::time_point Time::ToSys() const {
  return SysTimeSinceEpoch(std::chrono::nanoseconds(UnixNanos()));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // Adding only the part below a second keeps this sum small; Unix carries it over. 0.2 s less 500
  // ms gives -300000000, which becomes one second less and 700000000 ns.
  int64_t total_ns = static_cast<int64_t>(nsec_) + n % kNanos;
  Time t = Unix(SatAdd(sec_, n / kNanos), total_ns);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  int64_t ds;
  // Offsets play no part, since sec_ counts from the same instant in every zone. A difference too
  // large for int64 gives the limit on its own side.
  if (__builtin_sub_overflow(sec_, o.sec_, &ds)) {
    return std::chrono::nanoseconds(sec_ > o.sec_ ? std::numeric_limits<int64_t>::max()
                                                  : std::numeric_limits<int64_t>::min());
  }
  return std::chrono::nanoseconds(SatAdd(SatMul(ds, kNanos), static_cast<int64_t>(nsec_) - o.nsec_));
}

// The instant stays the same; only the fields that FormatTime shows will move.
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  time_t secs = static_cast<time_t>(sec_);
  struct tm tm {};
  // The offset is looked up for this very instant, so it follows daylight saving time. Where the C
  // library cannot express the year, the time is given in UTC.
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

std::string FormatRFC3339(const Time& t) { return FormatTime(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return FormatTime(t, true); }

namespace {

// Used in error messages only; the parser has its steps written out.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads fixed-width fields off the front of a time text, remembering the
// rest for error messages.
struct TimeScanner {
  // A read that fails leaves this untouched, so an error can quote the text from the failing field
  // on.
  std::string_view rest;

  // Takes exactly width ASCII digits and no sign, so the values are never negative, which MakeTime
  // relies on.
  bool Num(size_t width, int64_t& out) {
    if (rest.size() < width) return false;
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    rest.remove_prefix(width);
    return true;
  }
  bool Lit(std::string_view lit) {
    if (!rest.starts_with(lit)) return false;
    rest.remove_prefix(lit.size());
    return true;
  }
  // One of the words, returning its index.
  bool Word(const std::string_view* words, size_t n, size_t& idx) {
    // The first word that fits wins, so no word in a list may begin with another one that stands
    // before it.
    for (size_t i = 0; i < n; ++i) {
      if (rest.starts_with(words[i])) {
        idx = i;
        rest.remove_prefix(words[i].size());
        return true;
      }
    }
    return false;
  }
};

// The order counts: ParseHTTPDate takes the index plus one as the month.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};

// Checks ranges and builds the instant; the empty string on success, else
// the name of the field out of range.
std::string_view MakeTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                          int64_t nsec, int32_t offset, Time& out) {
  // The month comes first because DaysIn indexes a table by it. The clock fields need only an
  // upper bound, as the scanner yields no negative numbers.
  if (month < 1 || month > 12) return "month";
  if (day < 1 || day > DaysIn(static_cast<unsigned>(month), year)) return "day";
  if (hour > 23) return "hour";
  if (minute > 59) return "minute";
  if (second > 59) return "second";
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local to the offset, so it is subtracted to reach UTC: 12:00 at +02:00 is 43200
  // - 7200 = 36000, or 10:00.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out = Time::Unix(secs, nsec).In(offset);
  return {};
}

}  // namespace

// Reads the fields from left to right and stops at the first that does not fit, naming its layout
// element. The ranges of date and clock are checked by MakeTime once the whole text has been read.
Result<Time> ParseRFC3339(std::string_view s) {
  TimeScanner sc{s};
  auto cannot = [&](std::string_view elem) {
    return Failf("parsing time {} as \"{}\": cannot parse {} as \"{}\"", Quote(s), kRFC3339Layout, Quote(sc.rest),
                 elem);
  };
  int64_t year, month, day, hour, minute, second, nsec = 0;
  if (!sc.Num(4, year)) return cannot("2006");
  if (!sc.Lit("-")) return cannot("-");
  if (!sc.Num(2, month)) return cannot("01");
  if (!sc.Lit("-")) return cannot("-");
  if (!sc.Num(2, day)) return cannot("02");
  if (!sc.Lit("T")) return cannot("T");
  if (!sc.Num(2, hour)) return cannot("15");
  if (!sc.Lit(":")) return cannot(":");
  if (!sc.Num(2, minute)) return cannot("04");
  if (!sc.Lit(":")) return cannot(":");
  if (!sc.Num(2, second)) return cannot("05");
  // A point with no digit behind it is left in place and then fails as a zone.
  if (sc.rest.size() >= 2 && sc.rest[0] == '.' && sc.rest[1] >= '0' && sc.rest[1] <= '9') {
    size_t n = 1;
    while (n < sc.rest.size() && sc.rest[n] >= '0' && sc.rest[n] <= '9') ++n;
    size_t digits = n - 1;
    if (digits > 9) return Failf("parsing time {}: fractional second out of range", Quote(s));
    for (size_t i = 1; i < n; ++i) nsec = nsec * 10 + (sc.rest[i] - '0');
    // Scales the digits to nanoseconds: .25 is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
    sc.rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (sc.rest == "Z") {
    sc.rest = {};
  } else {
    std::string_view zone = sc.rest;
    int64_t oh, om;
    // The length is tested first, so that the indexing stays in bounds. The chain after it stops
    // at the first failure, and oh and om are used only once both are set.
    bool ok = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':';
    TimeScanner zs{ok ? zone.substr(1) : std::string_view()};
    ok = ok && zs.Num(2, oh) && zs.Lit(":") && zs.Num(2, om) && zs.rest.empty();
    if (!ok) return cannot("Z07:00");
    if (oh > 23) return Failf("parsing time {}: time zone offset hour out of range", Quote(s));
    if (om > 59) return Failf("parsing time {}: time zone offset minute out of range", Quote(s));
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (zone[0] == '-') offset = -offset;
  }
  Time t;
  if (auto bad = MakeTime(year, month, day, hour, minute, second, nsec, offset, t); !bad.empty()) {
    return Failf("parsing time {}: {} out of range", Quote(s), bad);
  }
  return t;
}

// Tries three forms in turn, each with a new scanner, since a failed try may have consumed part of
// the text. Once a form fits, a field out of range is final and no other form is tried. The offset
// is 0 because HTTP dates are in GMT.
Result<Time> ParseHTTPDate(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not an HTTP date", Quote(s)); };
  int64_t year, month, day, hour, minute, second;
  size_t idx;
  Time t;
  auto clock = [&](TimeScanner& sc) {
    return sc.Num(2, hour) && sc.Lit(":") && sc.Num(2, minute) && sc.Lit(":") && sc.Num(2, second);
  };
  auto finish = [&](int64_t y) -> Result<Time> {
    if (!MakeTime(y, month, day, hour, minute, second, 0, 0, t).empty()) return bad();
    return t;
  };
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
  {
    TimeScanner sc{s};
    if (sc.Word(kDays, 7, idx) && sc.Lit(", ") && sc.Num(2, day) && sc.Lit(" ") && sc.Word(kMonths, 12, idx) &&
        sc.Lit(" ") && sc.Num(4, year) && sc.Lit(" ") && clock(sc) && sc.Lit(" GMT") && sc.rest.empty()) {
      // idx now holds the month: its lookup came after the weekday's and overwrote that index.
      month = static_cast<int64_t>(idx) + 1;
      return finish(year);
    }
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"; two-digit years from 69
  // are in the 1900s.
  {
    TimeScanner sc{s};
    if (sc.Word(kLongDays, 7, idx) && sc.Lit(", ") && sc.Num(2, day) && sc.Lit("-") && sc.Word(kMonths, 12, idx) &&
        sc.Lit("-") && sc.Num(2, year) && sc.Lit(" ") && clock(sc) && sc.Lit(" GMT") && sc.rest.empty()) {
      month = static_cast<int64_t>(idx) + 1;
      // 94 gives 1994 and 68 gives 2068.
      return finish(year >= 69 ? 1900 + year : 2000 + year);
    }
  }
  // asctime: "Mon Jan  2 15:04:05 2006" (day padded with a blank).
  {
    TimeScanner sc{s};
    if (sc.Word(kDays, 7, idx) && sc.Lit(" ") && sc.Word(kMonths, 12, idx)) {
      month = static_cast<int64_t>(idx) + 1;
      bool ok = sc.Lit(" ");
      // The first blank is already taken, so another one means a day below ten, written with one
      // digit.
      if (ok && !sc.rest.empty() && sc.rest[0] == ' ') {
        sc.rest.remove_prefix(1);
        ok = sc.Num(1, day);
      } else {
        ok = ok && sc.Num(2, day);
      }
      if (ok && sc.Lit(" ") && clock(sc) && sc.Lit(" ") && sc.Num(4, year) && sc.rest.empty()) return finish(year);
    }
  }
  return bad();
}

}  // namespace velmor::base
