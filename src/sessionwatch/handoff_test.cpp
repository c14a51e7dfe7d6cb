#include "sessionwatch/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace velmor::sessionwatch {
namespace handoff_test {

int rounds() { return std::getenv("VELMOR_SESSIONWATCH_FULL") != nullptr ? 500 : 20; }

// Senders that give up at random moments race the loop's takes: an item
// is taken exactly when its Send reported it handed over.
TEST(HandoffTest, AnItemIsTakenExactlyWhenItsSendSaysSo) {
  for (size_t capacity : {size_t{0}, size_t{2}}) {
    for (int round = 0; round < rounds(); ++round) {
      std::atomic<int> wakes{0};
      Handoff<int> h(capacity, [&] { ++wakes; });
      constexpr int kSenders = 8;
      std::vector<std::pair<base::Context, base::Context::CancelFunc>> ctxs;
      for (int i = 0; i < kSenders; ++i) ctxs.push_back(base::Context::WithCancel(base::Context::Background()));
      std::vector<int> sent(kSenders, -1);
      std::vector<std::thread> senders;
      for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] { sent[i] = h.Send(ctxs[i].first, i) ? 1 : 0; });
      }
      std::set<int> taken;
      for (int i = 0; i < kSenders; ++i) {
        if ((i + round) % 3 == 0) ctxs[i].second();
        if (auto v = h.TryTake()) taken.insert(*v);
        std::this_thread::yield();
      }
      // Whatever is still offered once every sender has given up or been
      // answered: the rest of the buffer, or withdrawn offers.
      for (int i = 0; i < kSenders; ++i) ctxs[i].second();
      for (auto& t : senders) t.join();
      while (auto v = h.TryTake()) taken.insert(*v);
      for (int i = 0; i < kSenders; ++i) {
        EXPECT_EQ(sent[i] == 1, taken.contains(i)) << "capacity " << capacity << " round " << round << " sender " << i;
      }
      EXPECT_TRUE(h.Empty());
      EXPECT_GE(wakes.load(), static_cast<int>(taken.size()));
    }
  }
}

TEST(HandoffTest, ABufferHoldsItsRoomWithoutATaker) {
  Handoff<int> h(2);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(h.Send(ctx, 1));
  EXPECT_TRUE(h.Send(ctx, 2));
  auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(20));
  EXPECT_FALSE(h.Send(limited, 3));
  cancel();
  EXPECT_EQ(h.TryTake(), 1);
  EXPECT_EQ(h.TryTake(), 2);
  EXPECT_EQ(h.TryTake(), std::nullopt);
}

}  // namespace handoff_test
}  // namespace velmor::sessionwatch
