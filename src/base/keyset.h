// Sets of keys that outside input chooses (the members of a JSON object,
// the keys of a YAML mapping), for duplicate checks in linear time. The
// hash is keyed with a random secret per process, so that a hostile
// document cannot be made of keys that all collide and turn every check
// back into a linear search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmor::base {

// SipHash-1-3 under the process's secret key. Not declared noexcept: the
// standard library then keeps each key's hash beside it, so that keys are
// only compared when their hashes are equal and a rehash hashes nothing.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};

// String equality that counts its calls (see KeyComparisons).
struct CountedKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using KeySet = std::unordered_set<std::string, KeyedStringHash, CountedKeyEqual>;

namespace internal {
// Key comparisons made by KeySets on this thread so far, so that tests can
// bound the work of a duplicate check by a count instead of a clock.
std::uint64_t KeyComparisons();
}  // namespace internal

}  // namespace velmor::base
