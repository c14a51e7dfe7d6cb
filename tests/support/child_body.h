// Code that a test runs in a child process of its own. The test
// executable is started again with VELMOR_TEST_CHILD naming a registered
// body; that body runs in place of the tests (once every static object is
// set up, before any test) and what it returns is the child's exit status.
// A body talks to its test through its standard streams only; the test
// framework's own messages do not reach its standard output.
//
//   int HolderBody(const std::vector<std::string>& args) { ... }
//   const bool kHolderBody = velmor::testing::RegisterChildBody("holder", &HolderBody);
//   ...
//   auto child = base::Child::Start(ctx, velmor::testing::ChildBodyOptions("holder", {dir}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace velmor::testing {

using ChildBody = int (*)(const std::vector<std::string>& args);

// Registers body under name; runs it and exits when this process was
// started for it. Returns true.
bool RegisterChildBody(std::string_view name, ChildBody body);

// A child that runs the body registered under name with args, with our
// environment, standard input and output as pipes and standard error
// inherited (so a failing body is heard).
base::ChildOptions ChildBodyOptions(std::string_view name, std::vector<std::string> args);

// The path of the running test executable, links resolved; "" when it
// cannot be read.
std::string TestExecutable();

// The NUL-separated entries of a /proc file such as cmdline or environ.
std::vector<std::string> ProcList(const std::string& path);

}  // namespace velmor::testing
