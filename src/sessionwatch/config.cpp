/*
 * Turns the configured nanosecond count into a drain wait, with 35 seconds for zero or less.
 */
#include "sessionwatch/config.h"

namespace velmor::sessionwatch {

std::chrono::nanoseconds drainTimeout(const Config& cfg) {
  if (cfg.DrainTimeout <= 0) return std::chrono::seconds(35);
  return std::chrono::nanoseconds(cfg.DrainTimeout);
}

}  // namespace velmor::sessionwatch
