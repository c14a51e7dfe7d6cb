// Tests whose point is scale (the 20,000 files a tree may hold, dozens of
// killed writers) run in full only with VELMOR_FULL_SIZE_TESTS=1. By default,
// and so in CI, they run the smallest form that still crosses every
// boundary they check: under the sanitizers the full forms cost minutes.
#pragma once

#include <cstdlib>
#include <string_view>

namespace velmor::testing {

inline bool FullSizeTests() {
  const char* v = std::getenv("VELMOR_FULL_SIZE_TESTS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace velmor::testing
