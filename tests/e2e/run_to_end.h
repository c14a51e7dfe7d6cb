// A program an end-to-end test runs to its end, whatever its exit status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.h"
#include "support/command_env.h"

namespace velmor::e2e {

// Runs c with any exit status allowed, for timeout at the most; failing to
// run it at all fails the test (status -1).
inline testing::Outcome RunToEnd(base::Command c, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  c.allow_exit_codes = true;
  c.timeout = timeout;
  auto r = base::Run(base::Context::Background(), c);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  return {r->exit_code, r->stdout_data, r->stderr_data};
}

}  // namespace velmor::e2e
