// Code that a test runs in a child process of its own. A body registered
// in the test executable runs in that executable, started again with
// VELMOR_TEST_CHILD naming the body: it runs in place of the tests (once
// every static object is set up, before any test) and what it returns is
// the child's exit status. A package whose tests start many children keeps
// their bodies in *_test_child.cpp files instead, which the build links
// with the package alone into its test child executable (tests/support/
// child_main.cpp; the test executable knows its path), where the children
// of a step (failpoint_child.h) are forks of one server (child_server.h).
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

// Registers body under name; in a test executable, runs it and exits when
// this process was started for it. Returns true.
bool RegisterChildBody(std::string_view name, ChildBody body);

// Names the package's test child executable, which runs the bodies this
// executable does not register. The build's generated source calls it.
// Returns true.
bool UseChildExecutable(std::string path);

// The test child executable UseChildExecutable named; "" when none was.
const std::string& ChildExecutablePath();

// The entry of a test child executable: argv[1] names the body, the rest
// are its arguments. Runs the body and ends the process with its status.
// With --serve alone it serves forked children (child_server.h).
[[noreturn]] void ChildMain(int argc, char** argv);

// A child that runs the body registered under name with args: in this
// executable when it registers the body, else in the test child
// executable; with our environment, standard input and output as pipes and
// standard error inherited (so a failing body is heard).
base::ChildOptions ChildBodyOptions(std::string_view name, std::vector<std::string> args);

// The path of the running test executable, links resolved; "" when it
// cannot be read.
std::string TestExecutable();

// The NUL-separated entries of a /proc file such as cmdline or environ.
std::vector<std::string> ProcList(const std::string& path);

}  // namespace velmor::testing
