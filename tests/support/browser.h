// The headless browser that the browser-login tests drive: Debian's
// chromium. Where it is missing those tests skip; CI installs it
// (scripts/install-deps) and sets VELMOR_REQUIRE_BROWSER=1, so that a
// missing browser fails there instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace velmor::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

inline bool BrowserRequired() {
  const char* v = std::getenv("VELMOR_REQUIRE_BROWSER");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace velmor::testing

#define VELMOR_NEED_BROWSER()                                                                    \
  do {                                                                                           \
    if (::access(::velmor::testing::kChromium, X_OK) != 0) {                                     \
      if (::velmor::testing::BrowserRequired()) {                                                \
        GTEST_FAIL() << ::velmor::testing::kChromium << " is not installed (VELMOR_REQUIRE_BROWSER is set)"; \
      } else {                                                                                   \
        GTEST_SKIP() << ::velmor::testing::kChromium << " is not installed; run scripts/install-deps"; \
      }                                                                                          \
    }                                                                                            \
  } while (0)
