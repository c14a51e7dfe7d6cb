// `mdm hook` for bench/mdm-hook.sh: the managed hook of an enrolled user,
// as the shipped program runs it but with the preferences under a given
// system root (the shipped program reads the machine's own) and the given
// program as the runtime it forwards to.
//
//   velmor-mdm-hook-bench SYSTEM_ROOT PROGRAM AGENT < event
//   velmor-mdm-hook-bench --enroll SYSTEM_ROOT PROGRAM  (`mdm enroll`, which
//                                    sets up the user the hook runs for)
//   velmor-mdm-hook-bench --start-only      (one process start, no work)
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/environment.h"
#include "cmd/mdm/managed.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--start-only") return 0;
  if (argc != 4) {
    fmt::print(stderr,
               "usage: velmor-mdm-hook-bench SYSTEM_ROOT PROGRAM AGENT < event | --enroll SYSTEM_ROOT PROGRAM\n");
    return 2;
  }
  using namespace velmor;
  const bool enroll = std::string_view(argv[1]) == "--enroll";
  cmd::mdmManagedDeps deps = cmd::defaultMDMManagedDeps();
  deps.layer.system_root = argv[enroll ? 2 : 1];
  deps.executable = [program = std::string(argv[enroll ? 3 : 2])]() -> base::Result<std::string> { return program; };
  auto mdm = std::make_unique<cli::Command>("mdm", "");
  std::vector<std::string> args = {"enroll"};
  if (enroll) {
    mdm->AddCommand(cmd::newMDMEnrollCommand(base::Environment::Process(), deps));
  } else {
    mdm->AddCommand(cmd::newMDMHookCommand(base::Environment::Process(), deps));
    args = {"hook", "--agent", argv[3]};
  }
  auto st = mdm->ExecuteContext(base::Context::Background(), args);
  if (!st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  return 0;
}
