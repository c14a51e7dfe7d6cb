/*
 * Checks the hand-off of a Control between threads through ControlQueue, then the reply and sent
 * signals a Control carries. Hand blocks in a std::async thread while the test thread plays the
 * loop, spinning until the queue's descriptor turns readable before it takes or cancels the offer.
 * That descriptor is how the tests see that an offer is pending.
 */
#include "sessionwatch/control.h"

#include <poll.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace velmor::sessionwatch {
namespace control_test {

// The zero timeout makes poll sample the descriptor and return at once.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ControlQueue, AHandOffWaitsUntilTheLoopTakesTheControl) {
  auto q = ControlQueue::New();
  ASSERT_TRUE(q);
  EXPECT_FALSE(Readable((*q)->Fd()));
  EXPECT_EQ((*q)->TryTake(), nullptr);

  auto first = Control::FromRequest({.Operation = "stop"});
  auto second = Control::FromRequest({.Operation = "results"});
  auto handFirst = std::async(std::launch::async, [&] { return (*q)->Hand(base::Context::Background(), first); });
  while (!Readable((*q)->Fd())) std::this_thread::yield();
  // Started only after the first offer shows on the descriptor, which fixes the order the TryTake
  // calls below expect.
  auto handSecond = std::async(std::launch::async, [&] { return (*q)->Hand(base::Context::Background(), second); });
  EXPECT_EQ(handFirst.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  EXPECT_EQ((*q)->TryTake(), first);
  EXPECT_TRUE(handFirst.get());
  // The second offer may still be on its way in; the descriptor shows it.
  while (!Readable((*q)->Fd())) std::this_thread::yield();
  EXPECT_EQ((*q)->TryTake(), second);
  EXPECT_TRUE(handSecond.get());
  EXPECT_FALSE(Readable((*q)->Fd()));
}

TEST(ControlQueue, AHandOffWhoseContextEndsIsWithdrawn) {
  auto q = ControlQueue::New();
  ASSERT_TRUE(q);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto hand = std::async(std::launch::async,
                         [&, ctx = ctx] { return (*q)->Hand(ctx, Control::FromRequest({.Operation = "finish"})); });
  while (!Readable((*q)->Fd())) std::this_thread::yield();
  // Cancelled only once the offer is visible, so this covers withdrawing a pending offer, not
  // refusing a dead context up front.
  cancel();
  auto s = hand.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(Readable((*q)->Fd()));
  EXPECT_EQ((*q)->TryTake(), nullptr);
}

TEST(Control, TheReplyIsPutOnceAndSentIsWaitedForAtMostTheLimit) {
  auto c = Control::FromRequest({.Operation = "results"});
  auto waiter = std::async(std::launch::async, [&] { return c->WaitReply(base::Context::Background()); });
  Response r;
  r.Ready = true;
  EXPECT_TRUE(c->PutReply(r));
  EXPECT_FALSE(c->PutReply(Response{}));
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Ready);

  // Without a handler's signal the loop goes on after the limit.
  c->WaitSent(base::Context::Background(), std::chrono::milliseconds(30));
  EXPECT_FALSE(c->Sent());
  c->MarkSent();
  // Already marked, so this must return at once; if it waited out the limit, the test would hang
  // for an hour.
  c->WaitSent(base::Context::Background(), std::chrono::hours(1));
  EXPECT_TRUE(Control::SignalledStop()->Sent());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // No reply was put, so only the ended context can release this wait.
  EXPECT_FALSE(Control::FromRequest({.Operation = "stop"})->WaitReply(ctx));
}

}  // namespace control_test
}  // namespace velmor::sessionwatch
