// The state-access wrapper of the command tree: prepare and every task
// subcommand print a retry command the agent can hand to its host when
// the store refuses them, and still fail.
#pragma once

#include <functional>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "managed/access.h"

namespace velmor::managed {

// What the root's pre-run settled for the command being run.
struct CommandSettings {
  std::string api;
  std::string profile;
  base::Environment env;
};
using SettingsFor = std::function<base::Result<CommandSettings>(const cli::Command&)>;

// Wraps the run function of prepare and of every child of task at or
// below root: the program's root, or the task command before it is added
// to the root. settings is asked when a wrapped command runs.
void WrapStateRecovery(cli::Command& root, SettingsFor settings);

// The command line that runs cmd again as it was given (flags as
// --name=value), the task handle it names and whether it reads standard
// input. For a new prepare with a prompt the base commit is resolved now,
// so a retry starts from the same baseline.
RetryCommand ManagedRetryCommand(cli::Command& cmd, const CommandSettings& settings, const cli::Args& args);

}  // namespace velmor::managed
