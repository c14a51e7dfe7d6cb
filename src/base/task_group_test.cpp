/*
 * Exercises the task group on real threads: the join at scope exit, the failure that Wait keeps,
 * the bound on running tasks, and a Spawn that gives up when its context ends. Tasks that sleep
 * for an hour end in time only through cancellation, so a cancel that did not reach them would
 * show as a hang. Plain locals written by tasks are read only after a join.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, TheScopeEndCancelsAndJoins) {
  // What the task reads lives in the enclosing scope only; a task that
  // outlived the group would touch it after it is gone.
  std::string seen;
  {
    std::string local = "still here";
    TaskGroup tasks(Context::Background());
    ASSERT_TRUE(tasks.Spawn([&](const Context& ctx) {
      Status slept = ctx.Sleep(1h);
      seen = local + (slept ? " (slept)" : " (woken)");
      return Ok();
    }));
  }
  EXPECT_EQ(seen, "still here (woken)");
}

TEST(TaskGroup, WaitJoinsAllAndReportsTheFirstFailure) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  TaskGroup tasks(parent);
  std::atomic<int> ended{0};
  ASSERT_TRUE(tasks.Spawn([&](const Context&) {
    ++ended;
    return Fail("first");
  }));
  Status first = tasks.Wait();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "first");
  ASSERT_TRUE(tasks.Spawn([&](const Context&) {
    ++ended;
    return Fail("second");
  }));
  // The parent's end reaches a task's waits.
  ASSERT_TRUE(tasks.Spawn([&](const Context& ctx) {
    Status slept = ctx.Sleep(1h);
    ++ended;
    return slept;
  }));
  cancelParent();
  // An earlier Wait does not reset the stored failure, so the second task's error cannot take its
  // place.
  EXPECT_EQ(tasks.Wait().error().message(), "first");
  EXPECT_EQ(ended, 3);

  TaskGroup fine(Context::Background());
  ASSERT_TRUE(fine.Spawn([](const Context&) { return Ok(); }));
  EXPECT_TRUE(fine.Wait());
}

TEST(TaskGroup, BoundsTheTasksRunningAtOnce) {
  TaskGroup tasks(Context::Background(), 2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tasks.Spawn([&](const Context&) {
      int now = ++running;
      // Raises most to now unless another task has stored as much; a failed exchange reloads m for
      // the next try.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
      ++done;
      return Ok();
    }));
  }
  EXPECT_TRUE(tasks.Wait());
  EXPECT_EQ(done, 6);
  EXPECT_EQ(most, 2);

  // A Spawn waiting for a slot ends with the context; its task never runs.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TaskGroup full(ctx, 1);
  bool second = false;
  ASSERT_TRUE(full.Spawn([](const Context& c) { return c.Sleep(1h); }));
  // Cancels from another thread, since this one blocks in the Spawn below while the sleeper holds
  // the only slot.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Status refused = full.Spawn([&](const Context&) {
    second = true;
    return Ok();
  });
  canceller.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCanceled()));
  EXPECT_TRUE(full.Wait().error().Is(ErrCanceled()));
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace velmor::base
