/*
 * Encodes three bytes at a time as two lookups in a table of character pairs built at compile
 * time, then pads the last one or two bytes by hand.
 */
#include "sourcesnapshot/base64_stream.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace velmor::sourcesnapshot {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group: half the lookups of a
// character-at-a-time encoder.
struct PairTable {
  std::array<char, 4096 * 2> t{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; i++) {
      t[i * 2] = kAlphabet[i >> 6];
      t[i * 2 + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

char* base64Write(char* out, std::string_view data) {
  // Unsigned, because a negative char would spread its sign bits over the neighbouring bytes when
  // widened.
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" gives 0x4D616E, whose halves 0x4D6 and 0x16E look up "TW" and "Fu".
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, &kPairs.t[(v >> 12) * 2], 2);
    std::memcpy(out + 2, &kPairs.t[(v & 4095) * 2], 2);
    out += 4;
  }
  std::size_t rest = n - i;
  if (rest == 0) return out;
  // A lone "M" becomes 0x4D0000 and gives "TQ==".
  uint32_t v = uint32_t(in[i]) << 16;
  if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
  out[0] = kAlphabet[v >> 18 & 63];
  out[1] = kAlphabet[v >> 12 & 63];
  out[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out[3] = '=';
  return out + 4;
}

}  // namespace velmor::sourcesnapshot
