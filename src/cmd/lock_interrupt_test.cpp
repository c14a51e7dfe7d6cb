// A write of the settings or of the credentials that waits for a lock held
// by another process ends as soon as the waiting process is interrupted,
// and leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "cmd/settings.h"
#include "ferrowick/config_store.h"
#include "publock/publock.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace lock_interrupt_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

constexpr auto kPatience = std::chrono::seconds(30);

// Everything under dir that a write could leave behind or change: names,
// kinds, inodes, sizes, modification times and the contents of files.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(e.path());
    out[e.path().string()] = line;
  }
  return out;
}

// How many descriptors of pid are open on path.
int OpenCount(pid_t pid, const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == path) ++n;
  }
  return n;
}

// The write a waiter makes: of the settings or of the credentials in dir.
base::Status Write(const std::string& kind, const base::Context& ctx, const std::string& dir) {
  if (kind == "settings") {
    return UpdateSettings(ctx, dir + "/settings.yaml", [](Settings& s) {
      s.Set("profile", "other");
      return base::Ok();
    });
  }
  ferrowick::ConfigStore store;
  store.Path = dir + "/config.json";
  return store.SetAuth(ctx, "key", ferrowick::Auth{.Token = "new"});
}

// A process that turns SIGINT into the cancellation of its root context,
// as the program's entry does, makes the write args[0] in the directory
// args[1] under that context, writes the error text (if any) to standard
// output and exits 1 on failure. The first byte it writes says the
// interrupt handling is in place.
int WaiterBody(const std::vector<std::string>& args) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread([&interrupt, cancel = cancel] {
    int sig = 0;
    while (::sigwait(&interrupt, &sig) != 0) {
    }
    cancel();
  }).detach();
  if (::write(1, "R", 1) != 1) return 3;
  auto st = Write(args.at(0), ctx, args.at(1));
  std::string text = st ? "" : st.error().message();
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
  return st ? 0 : 1;
}
const bool kWaiterBody = velmor::testing::RegisterChildBody("lock-interrupt-waiter", &WaiterBody);

TEST(LockInterrupt, InterruptEndsTheWaitAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    // The lock file the write waits on, relative to the directory.
    std::string lockFile;
    // Takes the lock in this process, which the waiter is not.
    std::function<std::function<void()>(const std::string& dir)> hold;
  };
  const Case cases[] = {
      {"settings", publock::lockFileName("settings"),
       [](const std::string& dir) -> std::function<void()> {
         auto lock = std::make_shared<publock::Lock>();
         auto got = publock::TryAcquire(dir, "settings");
         EXPECT_TRUE(got) << got.error().message();
         if (got) *lock = std::move(*got);
         return [lock] { EXPECT_TRUE(lock->Close()); };
       }},
      {"credentials", "config.json.lock",
       [](const std::string& dir) -> std::function<void()> {
         int fd = ::open((dir + "/config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return [fd] { ::close(fd); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "config";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir + "/settings.yaml", "profile: work\n");
    ferrowick::ConfigStore store;
    store.Path = dir + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), "key", ferrowick::Auth{.Token = "old"}));
    auto release = c.hold(dir);
    const auto before = Snapshot(dir);
    const std::string lockPath = dir + "/" + c.lockFile;
    ASSERT_TRUE(before.contains(lockPath));
    const std::string lockTarget = fs::canonical(lockPath).string();

    auto [patience, stop] = base::Context::WithTimeout(base::Context::Background(), kPatience);
    auto w = base::Child::Start(patience, velmor::testing::ChildBodyOptions("lock-interrupt-waiter", {c.name, dir}));
    ASSERT_TRUE(w) << w.error().message();
    auto ready = w->ReadSome(patience, base::Stream::kStdout, 1);
    ASSERT_TRUE(ready && *ready == "R");
    // Interrupt once the waiter has opened the lock file: it is then
    // trying for the lock or waiting to try again.
    while (OpenCount(w->Pid(), lockTarget) == 0 && !patience.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(OpenCount(w->Pid(), lockTarget), 0) << "the write never reached the lock";
    ASSERT_TRUE(w->Signal(SIGINT));

    auto text = w->ReadAll(patience, base::Stream::kStdout, 4096);
    auto exit = w->Wait(patience);
    stop();
    ASSERT_TRUE(exit) << "the write did not end on the interrupt";
    EXPECT_EQ(exit->exit_code, 1);
    EXPECT_EQ(text.value_or(""), "context canceled");
    EXPECT_EQ(Snapshot(dir), before) << "the interrupted write changed or left files";
    release();
  }
}

}  // namespace lock_interrupt_test
}  // namespace velmor::cmd
