/*
 * Checks the clamping time helpers on ordinary values, at the ends of the range and past them in
 * both directions, for durations and for time points.
 */
#include "base/saturating_time.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

TEST(SaturatingTime, ConversionsClampAtTheTargetsRange) {
  // nanoseconds::max() is 9'223'372'036'854'775'807, so 9'223'372'036 is the last whole second
  // that fits and one more clamps.
  EXPECT_EQ(SaturatingCast<nanoseconds>(seconds(9'223'372'036)), nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(SaturatingCast<nanoseconds>(seconds(9'223'372'037)), nanoseconds::max());
  EXPECT_EQ(SaturatingCast<nanoseconds>(seconds(-9'223'372'037)), nanoseconds::min());
  EXPECT_EQ(SaturatingCast<nanoseconds>(hours::max()), nanoseconds::max());
  // Towards a coarser unit: truncated towards zero, never overflowing.
  EXPECT_EQ(SaturatingCast<milliseconds>(nanoseconds::min()), milliseconds(nanoseconds::min().count() / 1'000'000));
  // -1500 / 1000 truncates to -1; flooring would give -2.
  EXPECT_EQ(SaturatingCast<seconds>(-1500ms), -1s);
}

TEST(SaturatingTime, AdditionAndSubtractionPinToTheEnds) {
  const SysTime now = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(SaturatingAdd(now, 60s), now + 60s);
  EXPECT_EQ(SaturatingAdd(SysTime::max(), 60s), SysTime::max());
  // The step is clamped to the duration's maximum first; adding it to a positive now then
  // overflows, and the positive step picks the upper end.
  EXPECT_EQ(SaturatingAdd(now, seconds::max()), SysTime::max());
  EXPECT_EQ(SaturatingAdd(SysTime::min(), -60s), SysTime::min());
  EXPECT_EQ(SaturatingSub(SysTime::min(), 60s), SysTime::min());
  // Subtracting a negative step moves up, so the overflow pins to max, not min.
  EXPECT_EQ(SaturatingSub(SysTime::max(), -60s), SysTime::max());
  EXPECT_EQ(SaturatingSub(now + 5s, now), SysTime::duration(5s));
  EXPECT_EQ(SaturatingSub(SysTime::min(), now), SysTime::duration::min());
  EXPECT_EQ(SaturatingSub(now, SysTime::min()), SysTime::duration::max());
  // A steady-clock deadline far away is "never", not a wrap into the past.
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(SaturatingAdd(t, nanoseconds::max()), std::chrono::steady_clock::time_point::max());
  // A file's modification time in seconds, beyond 2262 and before 1677.
  EXPECT_EQ(SysTimeSinceEpoch(seconds(1'700'000'000)), now);
  // 2^40 seconds is about 1.1e12, far above the 9.2e9 that 64-bit nanoseconds can hold.
  EXPECT_EQ(SysTimeSinceEpoch(seconds(int64_t{1} << 40)), SysTime::max());
  EXPECT_EQ(SysTimeSinceEpoch(seconds(-(int64_t{1} << 40))), SysTime::min());
}

}  // namespace
}  // namespace velmor::base
