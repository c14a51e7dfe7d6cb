/*
 * Raises real signals in the test process and checks the result through context errors, the
 * readiness of the cancel descriptor and the number of live threads. Thread counts are compared
 * with a baseline taken in the same test, so threads that already exist do not matter. The
 * one-hour waits far outlast a test run, so a prompt cancellation can only come from the signal or
 * the end of the scope.
 */
#include "base/interrupt.h"

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

// The kernel lists one directory per thread of the process there, so the watcher shows up as one
// more entry.
std::size_t InterruptTestThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(InterruptScope, NoThreadUntilSomethingWaits) {
  const std::size_t before = InterruptTestThreadCount();
  InterruptScope scope(Context::Background());
  auto [child, cancel] = Context::WithTimeout(scope.context(), 1h);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(InterruptTestThreadCount(), before);

  // An interrupt before any wait is seen at once, still without a thread.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(InterruptTestThreadCount(), before);

  // A wait that starts afterwards ends at once.
  EXPECT_TRUE(child.Sleep(1h).error().Is(ErrCanceled()));
  // A zero timeout makes poll report only what is ready already, so the descriptor must be
  // readable as soon as it is handed out.
  pollfd p{child.CancelFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(InterruptScope, InterruptEndsAWaitAlreadyUnderway) {
  InterruptScope scope(Context::Background());
  auto [child, cancel] = Context::WithTimeout(scope.context(), 1h);
  const std::size_t before = InterruptTestThreadCount();
  const int fd = child.CancelFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(InterruptTestThreadCount(), before + 1) << "the first wait starts the watcher";

  // Set just before Sleep, so the signal may arrive shortly before the wait or during it; both
  // must end in cancellation.
  std::atomic<bool> sleeping{false};
  Status slept;
  std::thread sleeper([&, c = scope.context()] {
    sleeping = true;
    slept = c.Sleep(1h);
  });
  while (!sleeping) std::this_thread::yield();

  ASSERT_EQ(::raise(SIGINT), 0);
  pollfd p{fd, POLLIN, 0};
  // Bounded only so that a fault fails instead of hanging.
  EXPECT_EQ(::poll(&p, 1, 60'000), 1);
  // The join also makes slept, a plain variable written by the other thread, fit to read.
  sleeper.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrCanceled()));
  // A second interrupt does not end the process either.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(InterruptScope, EndingTheScopeRestoresTheHandlerAndCancels) {
  // With no new action given, sigaction only reports the current one.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  std::optional<Context> kept;
  const std::size_t threads = InterruptTestThreadCount();
  {
    InterruptScope scope(Context::Background());
    kept = scope.context();
    EXPECT_GE(kept->CancelFd(), 0);
  }
  // The scope's destructor joins the watcher, so the count is back at its baseline here.
  EXPECT_EQ(InterruptTestThreadCount(), threads);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(kept->Err().Is(ErrCanceled()));
  // Waiting on a context that outlived its scope starts nothing.
  auto [late, cancel] = Context::WithCancel(*kept);
  EXPECT_TRUE(late.Sleep(1h).error().Is(ErrCanceled()));
  EXPECT_EQ(InterruptTestThreadCount(), threads);
}

TEST(TerminationAsInterrupt, TerminationCancelsWhileInScopeAndTheDefaultReturnsAfter) {
  InterruptScope scope(Context::Background());
  {
    TerminationAsInterrupt term;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(scope.context().Err().Is(ErrCanceled()));
    EXPECT_TRUE(scope.context().Sleep(1h).error().Is(ErrCanceled()));
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace velmor::base
