// Waiting for a process that is not our child to disappear: killed, then
// reaped by whoever inherited it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace velmor::testing {

// Whether pid is gone within patience.
inline bool ProcessGone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmor::testing
