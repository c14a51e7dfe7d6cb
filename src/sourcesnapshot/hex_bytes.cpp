/*
 * Converts hex both ways; decoding takes each digit from a table built at compile time and judges
 * the whole text once, after the loop.
 */
#include "sourcesnapshot/hex_bytes.h"

#include <array>
#include <cstdint>

namespace velmor::sourcesnapshot {
namespace {

// Digit values by byte, -1 for anything else.
constexpr std::array<int8_t, 256> hexTable(bool upperToo) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<int8_t>(c - 'a' + 10);
  if (upperToo) {
    for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<int8_t>(c - 'A' + 10);
  }
  return t;
}

constexpr auto kLower = hexTable(false);
constexpr auto kEither = hexTable(true);

}  // namespace

bool DecodeHexInto(std::string_view hex, unsigned char* out, bool upperToo) {
  // An odd length fails before out is touched; empty text passes and writes nothing.
  if (hex.size() % 2 != 0) return false;
  const auto& table = upperToo ? kEither : kLower;
  int bad = 0;
  for (std::size_t i = 0; i < hex.size() / 2; i++) {
    // Where char is signed, a byte from 0x80 up would index below the table without the cast.
    const int hi = table[static_cast<unsigned char>(hex[2 * i])];
    const int lo = table[static_cast<unsigned char>(hex[2 * i + 1])];
    // Digits are 0 to 15 and a miss is -1, so one miss sets the sign bit and no later OR clears
    // it.
    bad |= hi | lo;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return bad >= 0;
}

std::string EncodeLowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; i++) {
    // High nibble first: 0x2f gives '2', then 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace velmor::sourcesnapshot
