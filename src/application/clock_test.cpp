/*
 * Checks that a clock without functions gives empty values instead of failing, and how the system
 * timer fires, stops and restarts, using real but short waits.
 */
#include "application/clock.h"

#include <gtest/gtest.h>

namespace velmor::application::dependencies {
namespace {

TEST(Clock, MissingFunctionsAreReportedAndHarmless) {
  Clock c;
  auto st = c.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clock functions required");
  EXPECT_EQ(c.Now(), TimePoint{});
  EXPECT_EQ(c.NewTimer(std::chrono::seconds(1)), nullptr);
  EXPECT_TRUE(SystemClock()->Validate());
}

TEST(Timer, FiresOnceAndAStoppedTimerOnlyEndsWithItsContext) {
  auto clock = SystemClock();
  auto t = clock->NewTimer(std::chrono::milliseconds(1));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Wait(base::Context::Background()));
  EXPECT_FALSE(t->Stop());  // already fired

  auto long_timer = clock->NewTimer(std::chrono::hours(1));
  EXPECT_TRUE(long_timer->Stop());
  // The first Stop cleared the active flag, so there is nothing left to stop.
  EXPECT_FALSE(long_timer->Stop());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto r = long_timer->Wait(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");

  timer rearmed(std::chrono::hours(1));
  // True because the hour had not run out; the wait below then ends after about 1 ms.
  EXPECT_TRUE(rearmed.Reset(std::chrono::milliseconds(1)));
  EXPECT_TRUE(rearmed.Wait(base::Context::Background()));
}

}  // namespace
}  // namespace velmor::application::dependencies
