// The program's own rounding-mode functions (rounding_mode.cpp), linked in
// as the program links them, against the arithmetic they steer.
#include <cfenv>
#include <charconv>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Volatile, so that the divisions happen at run time under the mode set.
template <typename T>
T third() {
  volatile T one = 1, three = 3;
  return one / three;
}

TEST(RoundingMode, EachModeIsReadBackAndSteersBothUnits) {
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    EXPECT_EQ(std::fegetround(), mode);
  }
  // double goes through SSE, long double through the x87 unit.
  std::fesetround(FE_DOWNWARD);
  const double downD = third<double>();
  const long double downL = third<long double>();
  std::fesetround(FE_UPWARD);
  const double upD = third<double>();
  const long double upL = third<long double>();
  std::fesetround(FE_TONEAREST);
  EXPECT_LT(downD, upD);
  EXPECT_LT(downL, upL);

  EXPECT_NE(std::fesetround(FE_UPWARD | 1), 0) << "not a mode";
  EXPECT_EQ(std::fegetround(), FE_TONEAREST) << "a refused mode changes nothing";
}

TEST(RoundingMode, NumberParsingLeavesTheModeAsItFoundIt) {
  for (int mode : {FE_UPWARD, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    double v = 0;
    constexpr std::string_view text = "0.1";
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), v).ec, std::errc());
    EXPECT_EQ(v, 0.1) << "parsed to nearest whatever the mode";
    EXPECT_EQ(std::fegetround(), mode);
  }
}

}  // namespace
