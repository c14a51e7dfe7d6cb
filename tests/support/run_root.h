// Executes a command tree in this process the way the program's entry
// does, for a scratch user (CommandEnv): output and errors are captured,
// an error is written once to the error output with status 1.
//
// Header-only so that the support library needs no command framework;
// include it from tests that link one.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/command.h"
#include "support/command_env.h"

namespace velmor::testing {

// The output going to out as the command writes it (the Outcome's out
// stays empty): for a test that reads it while the command runs, through
// a stream that allows that. ExecuteRoot collects it instead.
inline Outcome ExecuteRootTo(std::ostream& out, cli::Command& root, const std::vector<std::string>& args,
                             const CommandEnv& env, const std::string& stdin_data = "",
                             const base::Context& ctx = base::Context::Background()) {
  auto applied = env.Apply();
  std::istringstream in(stdin_data);
  std::ostringstream err;
  root.SetIn(&in);
  root.SetOut(&out);
  root.SetErr(&err);
  auto st = root.ExecuteContext(ctx, args);
  root.SetIn(nullptr);
  root.SetOut(nullptr);
  root.SetErr(nullptr);
  if (!st) err << st.error().message() << "\n";
  return {st ? 0 : 1, "", err.str()};
}

inline Outcome ExecuteRoot(cli::Command& root, const std::vector<std::string>& args, const CommandEnv& env,
                           const std::string& stdin_data = "",
                           const base::Context& ctx = base::Context::Background()) {
  std::ostringstream out;
  Outcome got = ExecuteRootTo(out, root, args, env, stdin_data, ctx);
  got.out = out.str();
  return got;
}

}  // namespace velmor::testing
