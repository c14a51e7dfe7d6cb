/*
 * Tests cancellation as callers see it: registered callbacks, pollable descriptors, sleeps and
 * deadlines. Chains of contexts are built from a background root, a cancel function or a tripped
 * flag ends one of them, and the tests check what the contexts below it report. Two helpers
 * support the flag and lazy-link cases: a root that counts how often its watch is started, and a
 * zero-timeout poll. Waits meant to be cut short use an hour or more, so running out of time
 * cannot pass for cancellation.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <poll.h>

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
  // The new registration exists before the assignment drops the old one, so both are briefly
  // attached to the same context.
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
    // Bounded at 5000 naps of 1ms, so a release that never comes ends in about five seconds
    // instead of hanging the test.
    for (int i = 0; i < 5000 && !release; i++) std::this_thread::sleep_for(1ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // The 50ms delay lets the reset below normally begin while the callback is still looping. A
  // reset that returned early would then find `finished` still false.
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
  // Declared outside the callback so that the callback can empty it. A handle that waited for its
  // own running callback would deadlock here.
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


// A flag-cancelled root as the interrupt handling builds it: `watch` stands
// for starting the watcher and records what it is given.
struct FlagCancelledRoot {
  std::atomic<bool> tripped{false};
  int watched = 0;
  Context::CancelFunc cancel_from_watch;
  Context ctx;

  // The callback captures `this`, so the object has to stay where it was built. Only the context
  // is kept from the returned pair.
  FlagCancelledRoot() {
    ctx = Context::WithFlag(Context::Background(), tripped, [this](const Context::CancelFunc& c) {
            watched++;
            cancel_from_watch = c;
          }).first;
  }
};

bool FdReadableNow(int fd) {
  // A timeout of 0 makes poll report the present state without blocking.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ContextFlag, SeenByEveryDescendantWithoutAnyoneWatching) {
  FlagCancelledRoot root;
  auto [child, cancel_child] = Context::WithCancel(root.ctx);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  root.tripped = true;
  EXPECT_TRUE(root.ctx.Err().Is(ErrCanceled()));
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  // Making contexts and asking them is not waiting.
  EXPECT_EQ(root.watched, 0);
}

TEST(ContextFlag, FirstWaitAnywhereBelowStartsTheWatchOnce) {
  struct Case {
    const char* name;
    std::function<void(const Context&)> wait;
  };
  // Each entry is a different way to begin waiting. Every one gets a fresh root below, so its own
  // first use must start the watch.
  std::vector<Case> cases = {
      {"CancelFd", [](const Context& c) { EXPECT_GE(c.CancelFd(), 0); }},
      {"OnCancel", [](const Context& c) { auto r = c.OnCancel([] {}); }},
      {"Sleep", [](const Context& c) { EXPECT_TRUE(c.Sleep(0s)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FlagCancelledRoot root;
    auto [child, cancel_child] = Context::WithCancel(root.ctx);
    auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
    tc.wait(grandchild);
    ASSERT_EQ(root.watched, 1);
    tc.wait(child);
    tc.wait(root.ctx);
    EXPECT_EQ(root.watched, 1);

    // What the watch was given ends every wait below.
    int fd = grandchild.CancelFd();
    bool ran = false;
    auto reg = child.OnCancel([&] { ran = true; });
    EXPECT_FALSE(FdReadableNow(fd));
    root.cancel_from_watch();
    EXPECT_TRUE(FdReadableNow(fd));
    EXPECT_TRUE(ran);
    // An hour's sleep can only end promptly here by noticing the cancellation.
    EXPECT_TRUE(grandchild.Sleep(1h).error().Is(ErrCanceled()));
  }
}

TEST(ContextLazyLink, ChildFirstWaitingAfterItsParentEndedEndsAtOnce) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // One child per kind of wait, so that each child's first wait comes after the parent has ended.
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [other, cancel_other] = Context::WithCancel(parent);
  auto [third, cancel_third] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(FdReadableNow(child.CancelFd()));
  EXPECT_TRUE(other.Sleep(1h).error().Is(ErrCanceled()));
  bool ran = false;
  auto reg = third.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextLazyLink, ParentEndingWakesAChildWaitingOnAnotherThread) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  std::atomic<bool> started{false};
  Status got;
  std::thread sleeper([&, c = child] {
    // Set before the sleep begins, so the cancel may land before or during it; both orders must
    // give the same error. `got` is read only after the join.
    started = true;
    got = c.Sleep(1h);
  });
  while (!started) std::this_thread::yield();
  cancel_parent();
  sleeper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
}

TEST(ContextDeadline, ATimeoutBeyondTheClocksRangeIsNever) {
  // A duration from outside (a flag, an answer) may be the largest one:
  // its deadline must not wrap into the past.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Err());
  auto [child, cancel_child] = Context::WithCancel(ctx);
  std::thread canceller([c = cancel_child] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Two huge limits apply at once, the context's and the sleep's own. If either wrapped, the sleep
  // would not end with the cancellation sent after 20ms.
  auto slept = child.Sleep(Clock::duration::max());
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrCanceled()));
  cancel();
}

}  // namespace
}  // namespace velmor::base
