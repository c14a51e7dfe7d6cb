/*
 * Drives a real poller over non-blocking pipes and a file watcher, checking which handlers run and
 * how each wait ends. The tests register a lambda on a read end, make it ready by writing or
 * closing the other end, and then call Wait, which runs the handlers on the calling thread's turn
 * and returns how many ran. A wait that times out or is woken returns zero, while an ended context
 * gives an error. WaitReadable is tested by the same means, without a poller.
 */
#include "base/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fswatch.h"
#include "support/tempdir.h"

namespace velmor::base {
namespace {

namespace poller_test {

using namespace std::chrono_literals;

// Both ends are non-blocking, so take() on an empty pipe returns an empty string instead of
// hanging the test. End of file gives an empty string as well. One take() reads at most 256 bytes,
// which is ample for the few bytes the tests write.
struct pipeEnds {
  UniqueFd r, w;
  pipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
  }
  void put(std::string_view s) { EXPECT_EQ(::write(w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string take() {
    char buf[256];
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

// A failed EXPECT does not stop the function, so the failure path still has to return something:
// null.
std::unique_ptr<Poller> newPoller() {
  auto p = Poller::New();
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

}  // namespace poller_test

TEST(Poller, RunsTheHandlersOfReadyDescriptorsOnly) {
  using namespace poller_test;
  auto p = newPoller();
  pipeEnds a, b;
  std::string gotA, gotB;
  uint32_t lastA = 0;
  ASSERT_TRUE(p->Add(a.r.get(), kPollIn, [&](uint32_t ev) {
    lastA = ev;
    gotA += a.take();
  }));
  ASSERT_TRUE(p->Add(b.r.get(), kPollIn, [&](uint32_t) { gotB += b.take(); }));
  // A descriptor holds one registration at a time. The refused Add must leave the first handler in
  // place, which the check of gotA below confirms.
  EXPECT_EQ(p->Add(a.r.get(), kPollIn, [](uint32_t) {}).error().Errno(), EEXIST);

  a.put("one");
  // The fallback of 99 is a count that no test expects, so a Wait that fails cannot pass for 0 or
  // 1.
  EXPECT_EQ(p->Wait(Context::Background()).value_or(99), 1u);
  EXPECT_EQ(gotA, "one");
  EXPECT_EQ(gotB, "");

  // The end of a pipe is readiness too, whatever was asked for.
  a.w = UniqueFd();
  EXPECT_EQ(p->Wait(Context::Background()).value_or(99), 1u);
  EXPECT_TRUE(lastA & EPOLLHUP);

  // Removed: its descriptor, still hung up, runs nothing.
  ASSERT_TRUE(p->Remove(a.r.get()));
  EXPECT_EQ(p->Remove(a.r.get()).error().Errno(), ENOENT);
  // The deadline is what ends this wait: the background context never ends and b is still empty.
  EXPECT_EQ(p->Wait(Context::Background(), Clock::now() + 30ms).value_or(99), 0u);

  // A handler that removes another one ready in the same batch: that one
  // does not run.
  pipeEnds c;
  int calls = 0;
  // The old handler on b has to go first, or the Add below would fail with EEXIST.
  ASSERT_TRUE(p->Remove(b.r.get()));
  // The two handlers mirror each other, so the test holds whichever descriptor is reported first:
  // the first to run removes the other, leaving calls at 1 rather than 2.
  ASSERT_TRUE(p->Add(b.r.get(), kPollIn, [&](uint32_t) {
    ++calls;
    (void)p->Remove(c.r.get());
  }));
  ASSERT_TRUE(p->Add(c.r.get(), kPollIn, [&](uint32_t) {
    ++calls;
    (void)p->Remove(b.r.get());
  }));
  b.put("x");
  c.put("y");
  EXPECT_EQ(p->Wait(Context::Background()).value_or(99), 1u);
  EXPECT_EQ(calls, 1);
}

TEST(Poller, EveryWaitEnds) {
  using namespace poller_test;
  auto p = newPoller();
  pipeEnds quiet;
  bool ran = false;
  ASSERT_TRUE(p->Add(quiet.r.get(), kPollIn, [&](uint32_t) { ran = true; }));

  // At its time, not before.
  auto start = Clock::now();
  EXPECT_EQ(p->Wait(Context::Background(), start + 50ms).value_or(99), 0u);
  EXPECT_GE(Clock::now() - start, 50ms);

  // Woken from another thread.
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    p->Wake();
  });
  // With no deadline and a quiet pipe, only Wake can end this wait; a lost wake would hang the
  // test. No handler ran, hence 0.
  EXPECT_EQ(p->Wait(Context::Background()).value_or(99), 0u);
  waker.join();

  // Cancelled from another thread; then with its deadline.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto cancelled = p->Wait(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
  auto [timed, stop] = Context::WithTimeout(Context::Background(), 30ms);
  // The context ends after 30ms, well before the wait's own 10s limit, so the result must be the
  // context's error and not a plain 0.
  auto late = p->Wait(timed, Clock::now() + 10s);
  stop();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));

  // An ended context runs nothing, ready or not; the next context's wait
  // is not disturbed by the last one's descriptor.
  quiet.put("z");
  EXPECT_FALSE(p->Wait(ctx));
  EXPECT_FALSE(ran);
  // The handler never reads, and the refused wait ran nothing, so the byte written above is still
  // in the pipe to make it ready.
  EXPECT_EQ(p->Wait(Context::Background()).value_or(99), 1u);
  EXPECT_TRUE(ran);
}

TEST(Poller, CarriesAFileWatcher) {
  using namespace poller_test;
  testing::TempDir dir;
  auto w = FileWatcher::New();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Add(dir.path()));
  // The fallback holds one default event, so an error fails the emptiness check instead of looking
  // like an empty batch.
  EXPECT_TRUE((*w)->TryNext().value_or(std::vector<FileEvent>{{}}).empty());

  auto p = newPoller();
  std::vector<FileEvent> seen;
  ASSERT_TRUE(p->Add((*w)->Fd(), kPollIn, [&](uint32_t) {
    auto batch = (*w)->TryNext();
    // ASSERT returns from the lambda only; the test itself goes on to the loop below.
    ASSERT_TRUE(batch) << batch.error().message();
    seen.insert(seen.end(), batch->begin(), batch->end());
  }));
  testing::WriteFile(dir / "new.txt", "x");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  // A wake-up may bring no events, so the loop goes on until some arrive. After 20s Wait fails and
  // ends it, and the check on seen then reports the failure.
  while (seen.empty() && p->Wait(ctx)) {
  }
  cancel();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, dir / "new.txt");
  EXPECT_TRUE(seen[0].op & kFileCreate);

  (*w)->Close();
  EXPECT_TRUE((*w)->TryNext().error().Is(ErrWatcherClosed()));
}

TEST(WaitReadable, ReadyCancelledOrLate) {
  using namespace poller_test;
  pipeEnds p;
  p.put("x");
  EXPECT_TRUE(WaitReadable(Context::Background(), p.r.get()));
  (void)p.take();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The pipe was drained by take() and its write end is still open, so neither data nor a hang-up
  // can end this wait, only the cancel.
  auto cancelled = WaitReadable(ctx, p.r.get());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));

  auto [timed, stop] = Context::WithTimeout(Context::Background(), 20ms);
  auto late = WaitReadable(timed, p.r.get());
  stop();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace velmor::base
