#include "publock/publock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::publock {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

constexpr auto kPatience = std::chrono::seconds(20);

// The child side of Holder: takes the lock (waiting as long as it takes),
// says 'L' on standard output ('E' when it could not), and holds it until
// its standard input ends.
int HolderBody(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  auto ctx = base::Context::Background();
  auto lock = args[2] == "shared" ? AcquireShared(ctx, args[0], args[1]) : Acquire(ctx, args[0], args[1]);
  char c = lock ? 'L' : 'E';
  if (::write(STDOUT_FILENO, &c, 1) != 1) return 2;
  char b;
  while (::read(STDIN_FILENO, &b, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

// A child process that holds a lock. Every wait on it is bounded, so a
// lock that is never granted fails the test instead of hanging it; the
// child is killed and reaped when the holder goes.
class Holder {
 public:
  Holder(const std::string& dir, std::string_view key, bool shared) {
    auto c = base::Child::Start(base::Context::Background(),
                                velmor::testing::ChildBodyOptions("publock-holder", {dir, std::string(key),
                                                                                  shared ? "shared" : "exclusive"}));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_ = std::move(*c);
  }

  // Whether the child holds the lock, waiting at most wait for it.
  bool Locked(std::chrono::milliseconds wait = kPatience) {
    if (state_ == 0 && child_.Running()) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
      auto said = child_.ReadSome(ctx, base::Stream::kStdout, 1);
      if (said) state_ = *said == "L" ? 1 : -1;
    }
    return state_ == 1;
  }
  // Ends the child's standard input: it lets go and exits.
  void Release() {
    child_.Take(base::Stream::kStdin);
    Reap();
  }
  void Kill() {
    child_.Kill();
    Reap();
  }

 private:
  void Reap() {
    if (!child_.Running()) return;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    EXPECT_TRUE(child_.Wait(ctx)) << "lock holder did not end";
  }

  base::Child child_;
  int state_ = 0;  // 0 unknown, 1 locked, -1 failed
};

TEST(Publock, FileNameIsTheKeyDigest) {
  TempDir tmp;
  const std::string dir = tmp / "d";
  auto lock = Acquire(base::Context::Background(), dir, "watcher");
  ASSERT_TRUE(lock) << lock.error().message();
  const std::string file = dir + "/.publication-locks/0e7f3c5c909ce8afb978a208d639e85af2171df2ec0003a07f13ad97878ef053.lock";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir + "/.publication-locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_TRUE(lock->Close());
  EXPECT_TRUE(fs::exists(file)) << "lock files are never removed";
  EXPECT_TRUE(lock->Close()) << "closing twice is a no-op";

  // Keys that differ only after a NUL byte are different locks.
  using namespace std::string_view_literals;
  EXPECT_NE(lockFileName("a\0b"sv), lockFileName("a\0c"sv));
  auto a = TryAcquire(dir, "a\0b"sv);
  auto b = TryAcquire(dir, "a\0c"sv);
  EXPECT_TRUE(a && b);
}

TEST(Publock, ExclusiveHolderExcludesEveryone) {
  TempDir tmp;
  Holder h(tmp.path(), "k", false);
  ASSERT_TRUE(h.Locked());

  auto t = TryAcquire(tmp.path(), "k");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Busy(t.error()));
  EXPECT_EQ(t.error().message(),
            "another velmor command holds this state; retry when it has finished: resource temporarily unavailable");
  EXPECT_TRUE(Busy(base::Error::Wrap(t.error(), "take lock")));
  EXPECT_FALSE(Busy(base::Error::Errno("open", "/x", EACCES)));
  EXPECT_EQ(Held(tmp.path(), "k").value(), true);
  EXPECT_EQ(Held(tmp.path(), "other").value(), false);

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto shared = AcquireShared(ctx, tmp.path(), "k");
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().Is(base::ErrDeadlineExceeded()));

  h.Release();
  EXPECT_EQ(Held(tmp.path(), "k").value(), false);
  auto mine = TryAcquire(tmp.path(), "k");
  ASSERT_TRUE(mine);
  // Locks are per open file: a second acquisition in this process is
  // refused like any other.
  auto again = TryAcquire(tmp.path(), "k");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Busy(again.error()));
}

TEST(Publock, SharedHoldersExcludeOnlyExclusive) {
  TempDir tmp;
  Holder h1(tmp.path(), "k", true);
  Holder h2(tmp.path(), "k", true);
  ASSERT_TRUE(h1.Locked() && h2.Locked());
  EXPECT_EQ(Held(tmp.path(), "k").value(), false) << "Held probes shared";
  auto t = TryAcquire(tmp.path(), "k");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Busy(t.error()));

  // A blocking exclusive acquisition in a third process waits for both.
  Holder waiter(tmp.path(), "k", false);
  EXPECT_FALSE(waiter.Locked(std::chrono::milliseconds(100)));
  h1.Release();
  EXPECT_FALSE(waiter.Locked(std::chrono::milliseconds(100))) << "one shared holder is still there";
  h2.Release();
  EXPECT_TRUE(waiter.Locked());
  EXPECT_EQ(Held(tmp.path(), "k").value(), true);
}

TEST(Publock, KilledHolderReleases) {
  TempDir tmp;
  Holder h(tmp.path(), "k", false);
  ASSERT_TRUE(h.Locked());
  Holder waiter(tmp.path(), "k", false);
  EXPECT_FALSE(waiter.Locked(std::chrono::milliseconds(100)));
  h.Kill();
  EXPECT_TRUE(waiter.Locked()) << "the waiting acquisition gets the lock of the dead holder";
  waiter.Kill();
  // The kernel has let go of the lock by the time the holder is reaped.
  auto l = TryAcquire(tmp.path(), "k");
  EXPECT_TRUE(l) << l.error().message();
}

TEST(Publock, CancelEndsTheWaitAndLeavesTheLock) {
  TempDir tmp;
  Holder h(tmp.path(), "k", false);
  ASSERT_TRUE(h.Locked());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] { c(); });
  auto l = Acquire(ctx, tmp.path(), "k");
  canceller.join();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(base::ErrCanceled())) << l.error().message();
  EXPECT_EQ(Held(tmp.path(), "k").value(), true) << "the holder keeps its lock";

  // A wait that has ended before it began makes nothing.
  auto s = AcquireShared(ctx, tmp / "fresh", "k");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(fs::exists(tmp / "fresh"));

  // The same wait on a lock file of one's own.
  const std::string own = tmp / "own.lock";
  base::UniqueFd held(::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd other(::open(own.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid() && other.valid());
  ASSERT_TRUE(LockFile(base::Context::Background(), held.get(), false));
  auto st = LockFile(ctx, other.get(), true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  ASSERT_TRUE(held.Close());
  EXPECT_TRUE(LockFile(base::Context::Background(), other.get(), true));
}

TEST(Publock, HeldCreatesNothing) {
  TempDir tmp;
  EXPECT_EQ(Held(tmp / "missing", "k").value(), false);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_EQ(Held(tmp.path(), "never").value(), false);
  EXPECT_FALSE(fs::exists(tmp / ".publication-locks"));
}

TEST(Publock, HeldDoesNotWaitOnAFifo) {
  TempDir tmp;
  fs::create_directories(tmp / ".publication-locks");
  ASSERT_EQ(::mkfifo((tmp / lockFileName("k")).c_str(), 0600), 0);
  auto held = Held(tmp.path(), "k");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(*held);
}

TEST(Publock, SymbolicLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  ASSERT_TRUE(Acquire(base::Context::Background(), tmp / "link", "k"));
  EXPECT_TRUE(fs::exists(tmp / ("real/" + lockFileName("k"))));

  // A lock directory leading out of dir is refused, and nothing is
  // created at its target.
  fs::create_directories(tmp / "d");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "d/.publication-locks");
  auto l = Acquire(base::Context::Background(), tmp / "d", "k");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("escapes"), std::string::npos) << l.error().message();
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

const bool kHolderBody = velmor::testing::RegisterChildBody("publock-holder", &HolderBody);

}  // namespace
}  // namespace velmor::publock
