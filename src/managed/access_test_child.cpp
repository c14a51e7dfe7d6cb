// The child of the state-access tests (access_test.cpp): a command tree
// with the state-access wrapper whose task subcommands write one file, run
// as a user who may not write there.
#include <iostream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "managed/access_wrap.h"
#include "support/child_body.h"
#include "watch/store.h"

namespace velmor::managed {
namespace access_test_child {

// args: the file the subcommand writes, then the command line.
int StateAccessBody(const std::vector<std::string>& args) {
  const std::string target = args.at(0);
  cli::Command root("velmor");
  std::string* api = root.PersistentFlags().String("api-url", "", "", "service API URL");
  std::string* profile = root.PersistentFlags().String("profile", "", "default", "credential profile");
  cli::Command& task = root.AddCommand("task");
  for (const char* use : {"submit HANDLE", "respond HANDLE"}) {
    cli::Command& leaf = task.AddCommand(use);
    leaf.args = cli::ExactArgs(1);
    leaf.Flags().Bool("allow", "", false, "record an explicit user approval");
    leaf.run = [&target](cli::Command&, const cli::Args&) { return watch::WriteBytes(target, "{}"); };
  }
  WrapStateRecovery(root, [&](const cli::Command&) -> base::Result<CommandSettings> {
    return CommandSettings{.api = *api, .profile = *profile, .env = base::Environment::Process()};
  });
  auto run = root.Execute(std::vector<std::string>(args.begin() + 1, args.end()));
  std::cout.flush();
  if (!run) {
    std::cerr << run.error().message() << "\n";
    return 1;
  }
  return 0;
}
const bool kStateAccessBody = velmor::testing::RegisterChildBody("managed-state-access", &StateAccessBody);

}  // namespace access_test_child
}  // namespace velmor::managed
