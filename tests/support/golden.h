// Golden files: long expected outputs (help texts) kept as files under
// tests/golden/, so that a change to them shows in review as a diff.
//
// Run the tests with VELMOR_UPDATE_GOLDEN=1 to write the files from what
// the code prints now instead of comparing; then read the diff.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::testing {

// A value that depends on the build (a CMake cache value) and the
// placeholder that stands for it in golden files.
struct GoldenValue {
  std::string value;
  std::string placeholder;
};

// Compares text, with each value replaced by its placeholder, with the
// golden file tests/golden/<name>; a missing file fails the test.
void ExpectGolden(std::string_view name, std::string_view text, const std::vector<GoldenValue>& values = {});

// Whether this run rewrites golden files.
bool UpdatingGolden();

}  // namespace velmor::testing
