// The two child runners of the publishing wiring: the project build's
// (npm, node, docker) and the Docker credential programs'. Both run the
// child in a process group of its own, give it 2 s after it exits or the
// command is interrupted to close its output, then kill the whole group,
// so a grandchild that keeps a pipe open can neither hang the command nor
// outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "projectbuild/environment.h"

namespace velmor::publishing {

inline constexpr std::size_t kMaxProbeOutput = 1048576;
inline constexpr std::chrono::seconds kWaitDelay{2};

// A byte buffer that refuses a write that would take it past 1 MiB.
class BoundedBuildOutput {
 public:
  base::Status Write(std::string_view bytes);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The build's children are described in the build's own terms.
using projectbuild::BuildRun;
using projectbuild::RunOutcome;

RunOutcome RunBuild(const base::Context& ctx, const BuildRun& run);

// Runs a Docker credential program with the single argument "get" and
// input (the server key and a line feed, a few bytes) on its standard
// input, env as its environment, found only through absolute entries of
// env's PATH, standard error discarded and its output bounded by 1 MiB.
// Errors never carry the output: it is the secret.
base::Result<std::string> RunCredentialProgram(const base::Context& ctx, const std::string& program,
                                               std::string_view input, const std::vector<std::string>& env);

}  // namespace velmor::publishing
