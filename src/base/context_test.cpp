#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextRegistration, AssignedOverOrDroppedNeverFires) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int replaced = 0, kept = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { replaced++; });
  reg = ctx.OnCancel([&] { kept++; });
  { auto gone = ctx.OnCancel([&] { dropped++; }); }
  cancel();
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(ContextRegistration, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    entered = true;
    for (int i = 0; i < 5000 && !release; i++) std::this_thread::sleep_for(1ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  // The callback's state must outlive it: the handle's end waits.
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(ContextRegistration, CallbackMayDropItsOwnHandle) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg = ctx.OnCancel([&] {
    ran = true;
    reg.reset();
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg);
}

}  // namespace
}  // namespace velmor::base
