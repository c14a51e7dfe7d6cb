// Reading the logs of `strace -f -y` for the tests that check what a change
// asked of the kernel (flush order, faults injected at a call). Those
// traces name the calls they watch and run with --seccomp-bpf, so a traced
// process stops only at those, not at each of the thousands of calls a
// sanitized process makes to start.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

// Whether strace can run here; the tests that trace skip without it.
inline bool HaveStrace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

// The lines of a log, without their line ends.
inline std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The path strace -y writes after a descriptor: "5</a/b>" gives "/a/b".
inline std::string StraceFdPath(std::string_view arg) {
  auto a = arg.find('<'), b = arg.rfind('>');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return {};
  return std::string(arg.substr(a + 1, b - a - 1));
}

}  // namespace velmor::testing
