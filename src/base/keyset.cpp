/*
 * Supplies the hash and equality behind KeySet. Each hash call runs SipHash13 over the string with
 * one key that ProcessKey makes on first use and keeps for the life of the process. Equality adds
 * to a per-thread counter, which KeyComparisons reads back without locking.
 */
#include "base/keyset.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace velmor::base {
namespace {
namespace keyset {

thread_local std::uint64_t key_comparisons = 0;

struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& ProcessKey() {
  static const SipKey key = [] {
    SipKey k{};
    // GRND_NONBLOCK makes the call fail rather than wait for the random source; anything short of
    // the full key takes the fallback, which sets both halves.
    if (::getrandom(&k, sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) {
      // Without the kernel's random source (very early boot) the key is
      // still unknown to a document's author, if weaker.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      k.k0 = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
      k.k1 = static_cast<std::uint64_t>(ts.tv_sec) ^ reinterpret_cast<std::uintptr_t>(&k);
    }
    return k;
  }();
  return key;
}

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void SipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = Rotl(v1, 13);
  v1 ^= v0;
  v0 = Rotl(v0, 32);
  v2 += v3;
  v3 = Rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = Rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = Rotl(v1, 17);
  v1 ^= v2;
  v2 = Rotl(v2, 32);
}

std::uint64_t SipHash13(const SipKey& key, std::string_view s) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  const std::size_t n = s.size();
  const char* p = s.data();
  const char* end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);  // little-endian on the one platform we build for
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the length's low byte on top and up to seven leftover bytes below: 13
  // bytes make one full block, then five bytes under 13 << 56. The length keeps inputs that differ
  // only in trailing zero bytes apart.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); i++) b |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= b;
  SipRound(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace keyset
}  // namespace

// Values differ from one process to the next, so neither they nor a KeySet's iteration order
// should be stored or relied on.
std::size_t KeyedStringHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(keyset::SipHash13(keyset::ProcessKey(), s));
}

bool CountedKeyEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  ++keyset::key_comparisons;
  return a == b;
}

namespace internal {
std::uint64_t KeyComparisons() { return keyset::key_comparisons; }
}  // namespace internal

}  // namespace velmor::base
