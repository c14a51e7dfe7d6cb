// Named points at every durable step (write, flush, link, rename, unlink)
// of the repository's changes. In the program the hook is null and a point
// costs one load; crash and fault tests set it to kill the process or fail
// the step at the N-th point.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmor::rootreplace {

using FailpointHook = base::Status (*)(std::string_view step);

// Set only by test drivers, before any thread starts.
extern FailpointHook failpoint_hook;

inline base::Status Failpoint(std::string_view step) {
  if (failpoint_hook == nullptr) return base::Ok();
  return failpoint_hook(step);
}

}  // namespace velmor::rootreplace
