/*
 * Compares a text with its golden file, or rewrites the file when the environment asks for it.
 * Both ways replace the placeholders first, so what one run writes is what the next compares.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor::testing {
namespace golden {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // The search resumes behind the inserted text: "a" to "aa" turns "aba" into "aabaa" and ends,
  // though the result still holds "a".
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace golden

bool UpdatingGolden() {
  const char* v = std::getenv("VELMOR_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

void ExpectGolden(std::string_view name, std::string_view text, const std::vector<GoldenValue>& values) {
  std::string got(text);
  // Values apply in the given order, so one that contains another must come first.
  for (const auto& v : values) got = golden::ReplaceAll(std::move(got), v.value, v.placeholder);
  const std::filesystem::path path = std::filesystem::path(VELMOR_GOLDEN_DIR) / std::string(name);

  if (UpdatingGolden()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << got;
    // Closing flushes, so the check below also sees a late write error.
    out.close();
    ASSERT_TRUE(out) << "write golden file " << path;
    return;
  }

  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << "; run the test with VELMOR_UPDATE_GOLDEN=1 to create it";
  std::ostringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "differs from " << path
                             << "; if the change is intended, rerun with VELMOR_UPDATE_GOLDEN=1 and review the diff";
}

}  // namespace velmor::testing
