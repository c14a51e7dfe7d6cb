// The children of the reset run's process tests (run_test.cpp): a holder
// of a named lock, a background watcher that stops on its pause marker,
// and a reset that is killed while it applies its plan.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "onboardreset/run.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "support/child_body.h"
#include "watch/watch_paths.h"

namespace velmor::onboardreset {
namespace run_test_child {

void say(char c) {
  if (::write(STDOUT_FILENO, &c, 1) != 1) std::_Exit(2);
}

void waitForInputEnd() {
  char b;
  while (::read(STDIN_FILENO, &b, 1) < 0 && errno == EINTR) {
  }
}

// args: directory, lock name. Says "L" once the lock is held (or "E"),
// then keeps it until its standard input ends.
int LockHolderBody(const std::vector<std::string>& args) {
  auto lock = publock::TryAcquire(args.at(0), args.at(1));
  say(lock ? 'L' : 'E');
  waitForInputEnd();
  return 0;
}
const bool kLockHolderBody = velmor::testing::RegisterChildBody("reset-lock-holder", &LockHolderBody);

// args: state directory. Holds the "watcher" lock as a background watcher
// does, says "L", and exits once the pause marker appears.
int WatcherBody(const std::vector<std::string>& args) {
  auto lock = publock::TryAcquire(args.at(0), watch::kWatcherLock);
  say(lock ? 'L' : 'E');
  const std::string paused = paths::Join({args.at(0), watch::kPausedFile});
  for (;;) {
    if (base::Lstat(paused)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
const bool kWatcherBody = velmor::testing::RegisterChildBody("reset-watcher", &WatcherBody);

// args: state directory. Runs a plan whose one action says "A" and then
// waits for its standard input to end, so the test can kill it mid-run.
int HangingResetBody(const std::vector<std::string>& args) {
  Plan plan;
  plan.states.insert(args.at(0));
  plan.Add(Entry{.kind = "skill", .path = "x", .detail = "remove Velmor file", .status = "found",
                 .apply = [](const base::Context&) -> base::Status {
                   say('A');
                   waitForInputEnd();
                   return base::Ok();
                 }});
  RunReset(base::Context::Background(), plan);
  return 0;
}
const bool kHangingResetBody = velmor::testing::RegisterChildBody("reset-killed-mid-run", &HangingResetBody);

}  // namespace run_test_child
}  // namespace velmor::onboardreset
