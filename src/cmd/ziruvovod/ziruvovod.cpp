/*
 * Assembles the command group by creating a parent command and attaching the subcommands that the
 * included headers' factories build, then hands the finished tree to the caller, who owns it.
 */
#include "cmd/ziruvovod/ziruvovod.h"

#include "cmd/ziruvovod/init.h"
#include "cmd/ziruvovod/local.h"
#include "cmd/ziruvovod/pack.h"
#include "cmd/ziruvovod/pull.h"
#include "cmd/ziruvovod/push.h"

namespace velmor::cmd {

// The environment parameter is unnamed because nothing here reads it; the subcommand factories are
// called without it too.
std::unique_ptr<cli::Command> newZiruvovodCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("ziruvovod", "Create, publish, and manage adversaries");
  cmd->args = cli::NoArgs;
  cmd->AddCommand(newZiruvovodInitCommand());
  cmd->AddCommand(newZiruvovodPackCommand());
  cmd->AddCommand(newZiruvovodPushCommand());
  cmd->AddCommand(newZiruvovodPullCommand());
  cmd->AddCommand(newZiruvovodLsCommand());
  cmd->AddCommand(newZiruvovodInspectCommand());
  cmd->AddCommand(newZiruvovodRmCommand());
  cmd->AddCommand(newZiruvovodCheckCommand());
  return cmd;
}

}  // namespace velmor::cmd
