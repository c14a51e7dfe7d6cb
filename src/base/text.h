// Text helpers: quoting, Unicode-aware trimming and splitting, UTF-8
// checks, durations and RFC 3339 / HTTP times, with the exact output forms
// the rest of the system prints and parses.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base {

// ---------------------------------------------------------------- strings

// s in double quotes with escapes, as %q prints it: \a \b \f \n \r \t \v
// \\ \" short forms, each byte of invalid UTF-8 as \xNN, other
// unprintable characters as \xNN (below U+0020 and U+007F), \uXXXX or
// \UXXXXXXXX. Letters, marks, numbers, punctuation, symbols and the ASCII
// space are kept as they are.
std::string Quote(std::string_view s);

// Whether a code point is printable in the sense of Quote.
bool IsPrint(char32_t r);

// Whether a code point is a control (C0, DEL, C1) or an invisible format
// character (general category Cf: bidirectional embeddings, overrides,
// isolates and marks, zero-width characters, the byte order mark). Outside
// text with either can drive a terminal or reorder what a reader sees.
bool IsControlOrFormat(char32_t r);

// Whether a code point is Unicode white space (the White_Space property).
bool IsSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

// The words of s between runs of Unicode white space; no empty words.
std::vector<std::string> Fields(std::string_view s);

// s without any trailing characters (code points) that appear in chars.
std::string TrimRight(std::string_view s, std::string_view chars);
// s without any leading characters (code points) that appear in chars.
std::string TrimLeft(std::string_view s, std::string_view chars);
// s without prefix (or suffix) when it has it, else s unchanged.
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

// The pieces of s between occurrences of sep. An empty s gives one empty
// piece; an empty sep splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII-only case mapping; other bytes are left alone.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether a and b are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Number of code points; each byte of an invalid sequence counts as one.
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// s with each run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decode one code point at the start of s. Returns the code point and the
// number of bytes it took; an invalid or truncated sequence (or an encoded
// surrogate) gives U+FFFD and 1. An empty s gives U+FFFD and 0.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// ---------------------------------------------------------------- durations

// "0s", "1.5s", "1m0s", "1h2m3s", "150ms", "1.2µs", "-5s": the largest
// units first, fractions without trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and
// a unit (ns, us, µs, ms, s, m, h): "300ms", "-1.5h", "2h45m". "0" alone
// needs no unit. Errors: time: invalid duration "x", time: missing unit in
// duration "x", time: unknown unit "d" in duration "3d".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// ---------------------------------------------------------------- time

// An instant with nanosecond precision over years 0000 to 9999 and
// beyond, plus the zone offset it is shown in (0, shown as "Z", unless
// set). Comparison looks at the instant only. The default value is the
// zero time, 0001-01-01T00:00:00Z, which formats and parses like any other.
class Time {
 public:
  Time() = default;

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch, saturating outside the int64 range.
  int64_t UnixNanos() const;
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // The same instant shown in UTC, at a fixed offset (seconds east of
  // UTC), or in the machine's local zone.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Local() const;
  int32_t offset() const { return offset_; }

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// "2006-01-02T15:04:05Z07:00". Fractional seconds of 1 to 9 digits are
// accepted, the zone must be "Z" or ±hh:mm. The result keeps the offset.
// Errors: parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse
// "x" as "2006" (or "...: month out of range" and the like).
Result<Time> ParseRFC3339(std::string_view s);

// Whole seconds: "2006-01-02T15:04:05Z", or with the time's offset
// ("+02:00") when it has one.
std::string FormatRFC3339(const Time& t);
// With the fraction, trailing zeros trimmed: "2006-01-02T15:04:05.5Z".
std::string FormatRFC3339Nano(const Time& t);

// An HTTP date in any of the three forms HTTP allows, all in GMT:
// "Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT" and
// "Mon Jan  2 15:04:05 2006".
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace velmor::base
