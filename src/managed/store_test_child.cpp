// The children of the store's process tests (store_test.cpp): a holder of
// a named lock and a task writer that a test kills mid-save.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "managed/store.h"
#include "managed/store_open.h"
#include "support/child_body.h"

namespace velmor::managed {
namespace store_test_child {

// args: directory, lock name. Says "L" once the lock is held (or "E"),
// then keeps it until its standard input ends.
int LockHolderBody(const std::vector<std::string>& args) {
  auto lock = TryLock(args.at(0), args.at(1));
  char c = lock ? 'L' : 'E';
  if (::write(STDOUT_FILENO, &c, 1) != 1) return 2;
  char b;
  while (::read(STDIN_FILENO, &b, 1) < 0 && errno == EINTR) {
  }
  return 0;
}
const bool kLockHolderBody = velmor::testing::RegisterChildBody("managed-lock-holder", &LockHolderBody);

// args: store root, handle. Saves the task over and over, its diff
// alternating between a few bytes and 128 KiB that encode to 768 KiB,
// one line after each save, until it is killed.
int SaverBody(const std::vector<std::string>& args) {
  Store store{.root = args.at(0)};
  auto task = store.Load(args.at(1));
  if (!task) return 2;
  for (long n = 0;; n++) {
    task->submission.emplace();
    task->submission->Diff.assign(n % 2 == 0 ? 128 * 1024 : 16, n % 2 == 0 ? '<' : 'd');
    task->revision = n;
    if (!store.Save(*task)) return 3;
    if (::write(STDOUT_FILENO, "\n", 1) != 1) return 4;
  }
}
const bool kSaverBody = velmor::testing::RegisterChildBody("managed-saver", &SaverBody);

}  // namespace store_test_child
}  // namespace velmor::managed
