// A write of the settings or of the credentials that waits for a lock held
// by another process ends as soon as the waiting process is interrupted,
// and leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "cmd/settings.h"
#include "ferrowick/config_store.h"
#include "publock/publock.h"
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

// A process that turns SIGINT into the cancellation of its root context,
// as the program's entry does, runs write under that context, sends the
// error text (if any) through a pipe and exits 1 on failure. The first
// byte through the pipe says the interrupt handling is in place.
struct Waiter {
  pid_t pid = -1;
  int report = -1;

  explicit Waiter(const std::function<base::Status(const base::Context&)>& write) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(p[0]);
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
      if (::write(p[1], "R", 1) != 1) ::_exit(3);
      auto st = write(ctx);
      std::string text = st ? "" : st.error().message();
      if (::write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
      ::_exit(st ? 0 : 1);
    }
    ::close(p[1]);
    report = p[0];
  }
  ~Waiter() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (report >= 0) ::close(report);
  }

  // Whether the interrupt handling is in place, waiting for it if need be.
  bool Ready() {
    pollfd p{report, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()))) < 0 &&
           errno == EINTR) {
    }
    char c = 0;
    return n == 1 && ::read(report, &c, 1) == 1 && c == 'R';
  }

  // The exit status and the report, or -1 when the process did not end in
  // time (it is then killed).
  std::pair<int, std::string> Wait() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {-1, text};
      pollfd p{report, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) return {-1, text};
      char buf[256];
      ssize_t n = ::read(report, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n == 0) break;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {-1, text};
    pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
  }
};

TEST(LockInterrupt, InterruptEndsTheWaitAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    // The lock file the write waits on, relative to the directory.
    std::string lockFile;
    // Takes the lock in this process, which the waiter is not.
    std::function<std::function<void()>(const std::string& dir)> hold;
    std::function<base::Status(const base::Context&, const std::string& dir)> write;
  };
  const Case cases[] = {
      {"settings", publock::lockFileName("settings"),
       [](const std::string& dir) -> std::function<void()> {
         auto lock = std::make_shared<publock::Lock>();
         auto got = publock::TryAcquire(dir, "settings");
         EXPECT_TRUE(got) << got.error().message();
         if (got) *lock = std::move(*got);
         return [lock] { EXPECT_TRUE(lock->Close()); };
       },
       [](const base::Context& ctx, const std::string& dir) {
         return UpdateSettings(ctx, dir + "/settings.yaml", [](Settings& s) {
           s.Set("profile", "other");
           return base::Ok();
         });
       }},
      {"credentials", "config.json.lock",
       [](const std::string& dir) -> std::function<void()> {
         int fd = ::open((dir + "/config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return [fd] { ::close(fd); };
       },
       [](const base::Context& ctx, const std::string& dir) {
         ferrowick::ConfigStore store;
         store.Path = dir + "/config.json";
         return store.SetAuth(ctx, "key", ferrowick::Auth{.Token = "new"});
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

    // The waiter starts with this process's descriptors, the holder's
    // among them.
    const int inherited = OpenCount(::getpid(), lockTarget);
    Waiter w([&](const base::Context& ctx) { return c.write(ctx, dir); });
    ASSERT_TRUE(w.Ready());
    // Interrupt once the waiter has opened the lock file itself: it is
    // then trying for the lock or waiting to try again.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (OpenCount(w.pid, lockTarget) <= inherited && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(OpenCount(w.pid, lockTarget), inherited) << "the write never reached the lock";
    ASSERT_EQ(::kill(w.pid, SIGINT), 0);

    auto [status, text] = w.Wait();
    EXPECT_EQ(status, 1) << "the write did not end on the interrupt";
    EXPECT_EQ(text, "context canceled");
    EXPECT_EQ(Snapshot(dir), before) << "the interrupted write changed or left files";
    release();
  }
}

}  // namespace lock_interrupt_test
}  // namespace velmor::cmd
