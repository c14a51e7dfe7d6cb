// Time arithmetic that clamps instead of overflowing.
//
// Every time value that comes from outside (a date in an answer, a lifetime
// or interval a service announces, a file's modification time, a duration
// on the command line) meets the clocks through these: a 64-bit count of
// nanoseconds ends in 2262 and began in 1677, so a plain `+`, `-` or
// duration conversion on such a value is signed overflow. Results pin to
// the largest or smallest value the target type holds, which every caller
// reads as "never" or "long ago".
#pragma once

#include <chrono>
#include <concepts>
#include <limits>
#include <ratio>

namespace velmor::base {

// A duration converted to another unit, truncated towards zero like
// duration_cast, clamped to the target's range.
template <class To, std::integral Rep, class Period>
  requires std::integral<typename To::rep>
constexpr To SaturatingCast(std::chrono::duration<Rep, Period> d) {
  using R = std::ratio_divide<Period, typename To::period>;
  using ToRep = typename To::rep;
  // Both factors are below 2^63, so the product fits in 128 bits.
  const __int128 v = static_cast<__int128>(d.count()) * R::num / R::den;
  if (v > static_cast<__int128>(std::numeric_limits<ToRep>::max())) return To::max();
  if (v < static_cast<__int128>(std::numeric_limits<ToRep>::min())) return To::min();
  return To(static_cast<ToRep>(v));
}

// t + d, clamped to the time point's range.
template <class Clock, class Dur, std::integral Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> SaturatingAdd(std::chrono::time_point<Clock, Dur> t,
                                                            std::chrono::duration<Rep, Period> d) {
  const Dur step = SaturatingCast<Dur>(d);
  typename Dur::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step.count(), &sum)) {
    return std::chrono::time_point<Clock, Dur>(step.count() > 0 ? Dur::max() : Dur::min());
  }
  return std::chrono::time_point<Clock, Dur>(Dur(sum));
}

// t - d, clamped to the time point's range.
template <class Clock, class Dur, std::integral Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> SaturatingSub(std::chrono::time_point<Clock, Dur> t,
                                                            std::chrono::duration<Rep, Period> d) {
  const Dur step = SaturatingCast<Dur>(d);
  typename Dur::rep diff;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), step.count(), &diff)) {
    return std::chrono::time_point<Clock, Dur>(step.count() > 0 ? Dur::min() : Dur::max());
  }
  return std::chrono::time_point<Clock, Dur>(Dur(diff));
}

// a - b as a duration, clamped.
template <class Clock, class Dur>
constexpr Dur SaturatingSub(std::chrono::time_point<Clock, Dur> a, std::chrono::time_point<Clock, Dur> b) {
  typename Dur::rep diff;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? Dur::max() : Dur::min();
  }
  return Dur(diff);
}

// An instant given as a count since the epoch in any unit (seconds of a
// file's mtime, nanoseconds of a parsed date) on the system clock, clamped.
template <std::integral Rep, class Period>
constexpr std::chrono::system_clock::time_point SysTimeSinceEpoch(std::chrono::duration<Rep, Period> d) {
  return std::chrono::system_clock::time_point(SaturatingCast<std::chrono::system_clock::duration>(d));
}

}  // namespace velmor::base
