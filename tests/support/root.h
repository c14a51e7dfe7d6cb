// Tests whose point is ownership by root (system paths, the managed
// updater) skip elsewhere; CI runs as root and sets VELMOR_REQUIRE_ROOT=1,
// so there a skip would hide a lost test and fails instead.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace velmor::testing {

inline bool RootRequired() {
  const char* v = std::getenv("VELMOR_REQUIRE_ROOT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace velmor::testing

#define VELMOR_NEED_ROOT()                                                             \
  do {                                                                                 \
    if (::geteuid() != 0) {                                                            \
      if (::velmor::testing::RootRequired()) {                                         \
        GTEST_FAIL() << "the test needs root (VELMOR_REQUIRE_ROOT is set)";            \
      } else {                                                                         \
        GTEST_SKIP() << "the test needs root";                                         \
      }                                                                                \
    }                                                                                  \
  } while (0)
