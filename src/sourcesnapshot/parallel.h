// Spreading independent pieces of work (reading and hashing files) over a
// few threads. Results are written by index, so the outcome does not depend
// on the order the pieces run in.
#pragma once

#include <cstddef>
#include <functional>

namespace velmor::sourcesnapshot {

// Calls fn(i) for every i below n, on up to four threads (fewer on a
// smaller machine, none for small n). fn must not throw. Returns when all
// calls have returned.
void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace velmor::sourcesnapshot
