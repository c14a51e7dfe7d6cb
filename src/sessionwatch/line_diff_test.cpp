#include "sessionwatch/line_diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace velmor::sessionwatch {
namespace line_diff_test {

using Lines = std::vector<uint32_t>;

// Length of a longest common subsequence, by the table.
std::size_t Common(const Lines& a, const Lines& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// The script is an edit from a to b: the kept lines of both sides are the
// same sequence. Returns the number of changed lines.
std::size_t CheckScript(const Lines& a, const Lines& b, const LineEdits& e) {
  EXPECT_EQ(e.removed.size(), a.size());
  EXPECT_EQ(e.added.size(), b.size());
  Lines keptA, keptB;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); i++) e.removed[i] ? changed++ : (keptA.push_back(a[i]), 0);
  for (std::size_t j = 0; j < b.size(); j++) e.added[j] ? changed++ : (keptB.push_back(b[j]), 0);
  EXPECT_EQ(keptA, keptB);
  return changed;
}

Lines Random(std::mt19937& rng, std::size_t n, uint32_t alphabet) {
  Lines out(n);
  for (auto& x : out) x = rng() % alphabet;
  return out;
}

// Edits a copy: a few runs deleted, inserted (with new numbers) or replaced.
Lines Edited(std::mt19937& rng, Lines a, uint32_t alphabet) {
  for (int k = rng() % 6; k > 0; k--) {
    std::size_t at = a.empty() ? 0 : rng() % (a.size() + 1);
    std::size_t len = 1 + rng() % 4;
    switch (rng() % 3) {
      case 0:
        a.erase(a.begin() + at, a.begin() + std::min(a.size(), at + len));
        break;
      case 1:
        a.insert(a.begin() + at, len, rng() % (alphabet + 5));
        break;
      default:
        for (std::size_t i = at; i < std::min(a.size(), at + len); i++) a[i] = rng() % (alphabet + 5);
    }
  }
  return a;
}

// Below the cap the script is a shortest one; past a tiny cap it is still
// a correct script, never shorter than the shortest.
TEST(LineDiff, ShortestBelowTheCapCorrectPastIt) {
  std::mt19937 rng(7);
  int cappedRuns = 0;
  for (int round = 0; round < 400; round++) {
    const uint32_t alphabet = 1 + rng() % (round % 2 ? 4 : 40);
    Lines a = Random(rng, rng() % 70, alphabet);
    Lines b = round % 3 ? Random(rng, rng() % 70, alphabet) : Edited(rng, a, alphabet);
    const std::size_t shortest = a.size() + b.size() - 2 * Common(a, b);
    for (int64_t cap : {kExhaustive, DefaultCostCap(a.size(), b.size())}) {
      auto e = FindLineEdits(base::Context::Background(), a, b, cap);
      ASSERT_TRUE(e);
      EXPECT_EQ(CheckScript(a, b, *e), shortest) << "round " << round;
      EXPECT_FALSE(e->capped);
    }
    auto tiny = FindLineEdits(base::Context::Background(), a, b, 1 + round % 3);
    ASSERT_TRUE(tiny);
    EXPECT_GE(CheckScript(a, b, *tiny), shortest) << "round " << round;
    cappedRuns += tiny->capped;
  }
  EXPECT_GT(cappedRuns, 100);
}

// Large dissimilar inputs past the default cap: a correct script within
// 5% of the shortest, the cap reported.
TEST(LineDiff, CappedLargeInputStaysClose) {
  std::mt19937 rng(8);
  Lines a = Random(rng, 3000, 4), b = Random(rng, 3000, 4);
  auto exact = FindLineEdits(base::Context::Background(), a, b, kExhaustive);
  ASSERT_TRUE(exact);
  auto capped = FindLineEdits(base::Context::Background(), a, b, DefaultCostCap(a.size(), b.size()));
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->capped);
  const std::size_t shortest = CheckScript(a, b, *exact), got = CheckScript(a, b, *capped);
  EXPECT_GE(got, shortest);
  EXPECT_LE(got, shortest * 105 / 100);
}

// A search that would run for minutes ends with the context, not after it.
TEST(LineDiff, CancelEndsTheSearch) {
  std::mt19937 rng(9);
  Lines a = Random(rng, 150000, 8), b = Random(rng, 150000, 8);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto e = FindLineEdits(ctx, a, b, kExhaustive);
  canceller.join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::ErrCanceled()));
}

}  // namespace line_diff_test
}  // namespace velmor::sessionwatch
