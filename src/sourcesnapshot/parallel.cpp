/*
 * Runs work on short-lived threads beside the calling thread, which takes a share itself, so a
 * failed thread start loses no work.
 */
#include "sourcesnapshot/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace velmor::sourcesnapshot {

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  constexpr std::size_t kChunk = 16;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // With n = 40 this gives at most 2 workers, so one extra thread; below 32 the caller works
  // alone.
  const std::size_t workers = std::min<std::size_t>({4, hw, n / kChunk});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Claims a chunk no other thread gets: for n = 40 they start at 0, 16 and 32, the last
      // holding 8.
      std::size_t from = next.fetch_add(kChunk);
      if (from >= n) return;
      for (std::size_t i = from; i < std::min(n, from + kChunk); i++) fn(i);
    }
  };
  std::vector<std::thread> threads;
  try {
    for (std::size_t k = 1; k < workers; k++) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the calling thread does the rest alone.
  }
  work();
  for (auto& t : threads) t.join();
}

void concurrently(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  std::size_t started = 1;
  try {
    for (; started < tasks.size(); started++) threads.emplace_back(tasks[started]);
  } catch (const std::system_error&) {
    // No thread to spare: the rest run here, one after the other.
  }
  if (!tasks.empty()) tasks[0]();
  // started stopped at the first task that got no thread, so none is skipped or run twice.
  for (std::size_t i = started; i < tasks.size(); i++) tasks[i]();
  for (auto& t : threads) t.join();
}

}  // namespace velmor::sourcesnapshot
