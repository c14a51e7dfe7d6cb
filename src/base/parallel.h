// Spreading independent pieces of work (files to read, separate questions
// to ask) over a few threads. Results are written by index, so the outcome
// does not depend on the order the pieces run in.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace velmor::base {

// Calls fn(i) for every i below n, on up to four threads (fewer on a
// smaller machine, none for small n). fn must not throw. Returns when all
// calls have returned.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Runs the tasks at the same time, each on a thread of its own but the
// first, which runs on the calling thread (as do the others when no thread
// can be had). For independent waits such as separate `git` questions.
// The tasks must not throw. Returns when all have returned.
void Concurrently(const std::vector<std::function<void()>>& tasks);

}  // namespace velmor::base
