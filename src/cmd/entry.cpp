#include "cmd/entry.h"

#include <iostream>

#include "base/context.h"
#include "base/environment.h"
#include "base/interrupt.h"
#include "base/process.h"
#include "cli/command.h"
#include "cmd/runtime.h"

namespace velmor::cmd {
namespace {

base::Status Run(const base::Context& ctx, const base::Environment& env, const cli::Args& args) {
  CommandTree tree(env, args);
  DispatchResult dispatched = DispatchCLI(ctx, env, args, tree, std::cin, std::cout, std::cerr);
  if (dispatched.handled || !dispatched.status) return dispatched.status;
  return tree.Root().ExecuteContext(ctx, args);
}

}  // namespace

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  // Output reaches the terminal as it is written, so that it keeps its
  // order with what child processes print to the same streams.
  std::cout << std::unitbuf;
  setInvokedAs(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  cli::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The one read of the process's environment: everything after this
  // takes its variables from here.
  const base::Environment env = base::Environment::Process();

  base::Status st;
  {
    base::InterruptScope interrupts(base::Context::Background());
    st = Run(interrupts.context(), env, args);
  }
  std::cout.flush();
  if (!st) {
    std::cerr << st.error().message() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}

}  // namespace velmor::cmd
