#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/task_group.h"

namespace velmor::base {

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  constexpr std::size_t kChunk = 16;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>({4, hw, n / kChunk});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t from = next.fetch_add(kChunk);
      if (from >= n) return;
      for (std::size_t i = from; i < std::min(n, from + kChunk); i++) fn(i);
    }
  };
  TaskGroup threads(Context::Background());
  for (std::size_t k = 1; k < workers; k++) {
    // No thread to spare: the calling thread does the rest alone.
    if (!threads.Spawn(work)) break;
  }
  work();
  (void)threads.Wait();  // the pieces write their own results
}

void Concurrently(const std::vector<std::function<void()>>& tasks) {
  TaskGroup threads(Context::Background());
  std::size_t started = 1;
  for (; started < tasks.size(); started++) {
    // No thread to spare: the rest run here, one after the other.
    if (!threads.Spawn(tasks[started])) break;
  }
  if (!tasks.empty()) tasks[0]();
  for (std::size_t i = started; i < tasks.size(); i++) tasks[i]();
  (void)threads.Wait();  // the tasks report through what they capture
}

}  // namespace velmor::base
