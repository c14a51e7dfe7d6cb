// bench/bench_state.py, which writes the records the benchmarks keep by
// hand, run for a test that compares them with what the program writes.
#pragma once

#include <string>
#include <vector>

#include "support/command_env.h"

namespace velmor::e2e {

// Runs bench_state.py with args as env's user; its outcome.
inline testing::Outcome BenchState(const testing::CommandEnv& env, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(VELMOR_SOURCE_DIR) + "/bench/bench_state.py");
  return env.Run(args, {.program = "/usr/bin/python3"});
}

}  // namespace velmor::e2e
