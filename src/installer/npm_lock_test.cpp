#include "installer/npm_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::installer {
namespace {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

constexpr auto kPatience = std::chrono::seconds(20);

// The child side of lockTaker: waits for a byte on standard input (the
// start signal), tries the lock, says 'L' or 'E', and holds what it got
// until its standard input ends.
int LockTakerBody(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  char b;
  if (::read(STDIN_FILENO, &b, 1) != 1) return 2;
  auto lock = npmSetupLock(args[0]);
  char c = lock ? 'L' : 'E';
  if (::write(STDOUT_FILENO, &c, 1) != 1) return 2;
  while (::read(STDIN_FILENO, &b, 1) < 0 && errno == EINTR) {
  }
  return 0;
}
const bool kLockTakerBody = velmor::testing::RegisterChildBody("npm-lock-taker", &LockTakerBody);

class lockTaker {
 public:
  explicit lockTaker(const std::string& path) {
    auto c = base::Child::Start(base::Context::Background(), velmor::testing::ChildBodyOptions("npm-lock-taker", {path}));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_ = std::move(*c);
  }
  void start() { EXPECT_EQ(::write(child_.Fd(base::Stream::kStdin), "g", 1), 1); }
  // 'L' or 'E'; 0 when the child said nothing in time.
  char answer() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    auto said = child_.ReadSome(ctx, base::Stream::kStdout, 1);
    return said && said->size() == 1 ? (*said)[0] : 0;
  }
  void release() {
    child_.Take(base::Stream::kStdin);
    reap();
  }
  void kill() {
    child_.Kill();
    reap();
  }

 private:
  void reap() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    EXPECT_TRUE(child_.Wait(ctx));
  }
  base::Child child_;
};

TEST(NPMSetupLock, HeldLockFailsAtOnceAndReleaseFreesIt) {
  TempDir home;
  const std::string path = home / "nested/install";
  auto first = npmSetupLock(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::is_directory(path + ".lock"));
  EXPECT_EQ(fs::status(path + ".lock").permissions(), fs::perms::owner_all);

  // This process is alive: its own record is never taken over.
  auto second = npmSetupLock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "lock " + path + ": mkdir " + path + ".lock: file exists");

  ASSERT_TRUE(first->release());
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_TRUE(first->release());  // once released, nothing more to do
  auto third = npmSetupLock(path);
  ASSERT_TRUE(third) << third.error().message();
}

// The launcher's lock directories hold no record of ours; neither do
// directories whose record is unreadable. Those are never broken.
TEST(NPMSetupLock, DirectoryWithoutRecordIsNeverBroken) {
  TempDir home;
  const std::string path = home / "install";
  fs::create_directory(path + ".lock");
  auto lock = npmSetupLock(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "lock " + path + ": mkdir " + path + ".lock: file exists");

  WriteFile(path + ".lock/holder", "not a record\n");
  EXPECT_FALSE(npmSetupLock(path));
  EXPECT_EQ(ReadFile(path + ".lock/holder"), "not a record\n");
}

TEST(NPMSetupLock, RecordsOfGoneHoldersAreTakenOver) {
  const std::string boot = [] {
    std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }();
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string record;
    bool taken;
  };
  const Case cases[] = {
      // Our own process id with another start time: the id was reused.
      {"reused pid", self + " 1 " + boot + "\n", true},
      {"other boot", self + " 1 00000000-0000-0000-0000-000000000000\n", true},
      // init runs for as long as the machine: a holder that is alive.
      {"live holder", "1 " + [] {
         std::string stat = ReadFile("/proc/1/stat");
         std::string rest = stat.substr(stat.rfind(')') + 2);
         std::istringstream in(rest);
         std::string field;
         for (int i = 3; i <= 22; i++) in >> field;
         return field;
       }() + " " + boot + "\n",
       false},
  };
  for (const auto& c : cases) {
    TempDir home;
    const std::string path = home / "install";
    fs::create_directory(path + ".lock");
    WriteFile(path + ".lock/holder", c.record);
    auto lock = npmSetupLock(path);
    EXPECT_EQ(lock.has_value(), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(ReadFile(path + ".lock/holder").rfind(self + " ", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(ReadFile(path + ".lock/holder"), c.record) << c.name;
    }
  }
}

TEST(NPMSetupLock, KilledHolderIsTakenOver) {
  TempDir home;
  const std::string path = home / "install";
  lockTaker holder(path);
  holder.start();
  ASSERT_EQ(holder.answer(), 'L');
  EXPECT_FALSE(npmSetupLock(path));  // alive: refused
  holder.kill();
  ASSERT_TRUE(fs::exists(path + ".lock"));

  auto lock = npmSetupLock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->release());
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

// Processes started together: exactly one gets the lock, whether it is
// free or left by a killed holder that all of them find gone at once.
TEST(NPMSetupLock, RacingProcessesGetOneLock) {
  for (bool stale : {false, true}) {
    TempDir home;
    const std::string path = home / "state.json";
    if (stale) {
      lockTaker dead(path);
      dead.start();
      ASSERT_EQ(dead.answer(), 'L');
      dead.kill();
    }
    std::vector<std::unique_ptr<lockTaker>> takers;
    for (int i = 0; i < 6; i++) takers.push_back(std::make_unique<lockTaker>(path));
    for (auto& t : takers) t->start();
    int won = 0;
    for (auto& t : takers) {
      char a = t->answer();
      EXPECT_TRUE(a == 'L' || a == 'E') << int(a);
      won += a == 'L';
    }
    EXPECT_EQ(won, 1) << (stale ? "stale" : "free");
    for (auto& t : takers) t->release();
    EXPECT_FALSE(fs::exists(path + ".lock")) << (stale ? "stale" : "free");
  }
}

}  // namespace
}  // namespace velmor::installer
