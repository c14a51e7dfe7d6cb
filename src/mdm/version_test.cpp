/*
 * Checks which strings count as release versions and that the order is strict, by comparing each
 * neighbouring pair of an ascending list in both directions.
 */
#include "mdm/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::mdm {
namespace {

TEST(MDMVersionTest, FormAcceptsReleasesAndBetasOnly) {
  for (const char* ok : {"2026.11.20", "2026.1.2", "2026.11.20.1", "2026.11.20.12-beta.4", "2026.11.20-beta.1"})
    EXPECT_TRUE(IsReleaseVersion(ok)) << ok;
  // 2026.11.20.01 fails for the leading zero of its build, the last entry for a beta number of ten
  // digits, and the doubled suffix because what follows the first "-beta." is not all digits.
  for (const char* bad : {"", "1926.11.20", "2026.11", "2026.111.20", "2026.11.20.01", "2026.11.20.1.2",
                          "2026.11.20.1-beta.", "2026.11.20.1-beta.x", "2026.11.20.1-rc.1", "v2026.11.20",
                          "2026.11.20.1-beta.1-beta.2", "2026..20", "2026.11.20.1-beta.1234567890"})
    EXPECT_FALSE(IsReleaseVersion(bad)) << bad;
}

TEST(MDMVersionTest, ReleaseFollowsItsBetasAndBuildsFollowTheDay) {
  // Each precedes the next.
  const std::vector<std::string> order = {"2026.11.20",           "2026.11.20.1-beta.4", "2026.11.20.1-beta.9",
                                          "2026.11.20.1",         "2026.11.20.2-beta.1", "2026.11.20.10",
                                          "2026.11.21-beta.2",    "2026.12.1"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_TRUE(VersionLess(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
    EXPECT_FALSE(VersionLess(order[i + 1], order[i])) << order[i + 1] << " !< " << order[i];
  }
  // The order is strict: a version does not precede itself.
  EXPECT_FALSE(VersionLess("2026.11.20.1", "2026.11.20.1"));
}

}  // namespace
}  // namespace velmor::mdm
