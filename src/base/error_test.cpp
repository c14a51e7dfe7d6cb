/*
 * Checks the error chain from both ends: how wrapping builds the text, and how Is, As and errno
 * tests find a sentinel or payload beneath several layers and several causes. The Context tests
 * then cover cancellation and deadlines, which reach a sleeper as errors of the same kind. Those
 * tests use real time, with sleeps far longer than the expected wake-up, so a missed wake-up shows
 * as a sleep that ends without an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"

#include <thread>

namespace velmor::base {
namespace {

// As finds a payload by its C++ type, so a type of the test's own cannot be confused with
// SysError.
struct Payload {
  int status;
};

TEST(Error, WrapKeepsIdentityAndPayloadThroughTheChain) {
  static const Error conflict = Error::Sentinel("credential compare-and-swap conflict");
  // Wrapf takes the whole text as given, which lets the detail follow the cause's message; Wrap on
  // the next line puts its context in front.
  Error e = Error::Wrapf(conflict, conflict.message() + ": auth:v2:1:x:default");
  e = Error::Wrap(e, "save login");
  EXPECT_EQ(e.message(), "save login: credential compare-and-swap conflict: auth:v2:1:x:default");
  EXPECT_TRUE(e.Is(conflict));
  // Equal text is not enough: New makes another node, and Is compares node addresses.
  EXPECT_FALSE(Error::New(conflict.message()).Is(conflict));

  Error typed = Error::WithPayload("service said no", Payload{503});
  Error outer = Error::Wrap(typed, "whoami");
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->status, 503);
  EXPECT_EQ(Error::New("x").As<Payload>(), nullptr);
}

TEST(Error, SeveralCausesAllCount) {
  static const Error finished = Error::Sentinel("review finished without a scrutin review");
  static const Error scope = Error::Sentinel("missing_review_scope");
  static const Error capture = Error::Sentinel("could not capture the agent edit scope");
  static const Error diffFailed = Error::Sentinel("edit diff generation failed");
  // This error has a payload and also wraps scope, so from outer the path to scope runs through
  // both and service. Since service is the second cause of both, the search must go on after
  // finished yields nothing.
  Error service = Error::WithPayload("missing_review_scope [request_id=r1]", Payload{400}, scope);
  Error both = Error::Wrapf({finished, service}, finished.message() + ": " + service.message());
  EXPECT_EQ(both.message(), "review finished without a scrutin review: missing_review_scope [request_id=r1]");
  Error outer = Error::Wrap(both, "review");
  EXPECT_TRUE(outer.Is(finished));
  EXPECT_TRUE(outer.Is(scope));
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->status, 400);
  // Only direct causes are listed: finished and service, but not scope, which lies one level
  // deeper.
  EXPECT_EQ(both.causes().size(), 2u);
  EXPECT_TRUE(both.cause().Is(finished));

  // Three causes, the last an operating-system error found through errno.
  Error three = Error::Wrapf({capture, diffFailed, Error::Errno("open", "/d", ENOENT)}, "x");
  EXPECT_TRUE(three.Is(capture));
  EXPECT_TRUE(three.Is(diffFailed));
  // The errno sits on the third cause, so the walk has to pass two sentinels that carry no
  // payload.
  EXPECT_TRUE(IsNotExist(three));
  EXPECT_FALSE(three.Is(finished));
  // Empty errors are left out; an error with none wraps nothing.
  EXPECT_EQ(Error::Wrapf({Error(), capture}, "y").causes().size(), 1u);
  EXPECT_TRUE(Error::Wrapf({}, "z").causes().empty());
}

TEST(Error, OperatingSystemErrorsReadLikeTheRestOfTheSystem) {
  Error e = Error::Errno("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(Error::Wrap(e, "read settings")));
  EXPECT_FALSE(IsNotExist(Error::Errno("open", "/x", EACCES)));
  // Without a path, the colon follows the operation directly. On Linux EWOULDBLOCK equals EAGAIN,
  // which gives this text.
  EXPECT_EQ(Error::Errno("flock", EWOULDBLOCK).message(), "flock: resource temporarily unavailable");
}

TEST(Error, FailRefusesAnEmptyError) {
#ifdef NDEBUG
  // With NDEBUG defined, assert compiles to nothing and Fail would return normally, leaving no
  // death to expect.
  GTEST_SKIP() << "the check is a debug assertion";
#else
  EXPECT_DEATH((void)Fail(Error()), "Fail needs an error");
#endif
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_TRUE(child.Err().empty());
  bool called = false;
  auto reg = child.OnCancel([&] { called = true; });
  // The thread gets its own copy of the cancel function and calls it after 20 ms, while the main
  // thread is in the sleep below.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  // The sleep is on the child although the parent is cancelled. The child's own limit is an hour
  // away, so it cannot be what ends the 30 seconds early.
  Status slept = child.Sleep(std::chrono::seconds(30));
  // Joined before called is read, because the callback may run inside the cancel call on that
  // thread.
  t.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrCanceled()));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(called);
  child_cancel();
}

TEST(Context, DeadlineEndsSleepAndReportsItself) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  // The 10 ms deadline falls well inside the 10 s sleep, and nothing has called cancel yet, so the
  // error must name the deadline.
  Status slept = ctx.Sleep(std::chrono::seconds(10));
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Done());
  cancel();
  static const ContextKey<int> key{"n"};
  Context v = Context::Background().WithValue(key, std::make_shared<int>(7));
  ASSERT_TRUE(v.Value(key));
  EXPECT_EQ(*v.Value(key), 7);
}

}  // namespace
}  // namespace velmor::base
