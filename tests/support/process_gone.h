// Waiting for a process that is not our child to disappear: killed, and
// reaped by whoever inherited it or left to them as a zombie.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velmor::testing {

// Whether pid is gone within patience.
inline bool ProcessGone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmor::testing
