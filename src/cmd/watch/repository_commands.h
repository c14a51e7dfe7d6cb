// The repository commands under watch: add approves (through setup when
// needed) and registers repositories, rm takes them out of watching, and
// uninstall removes the hooks and revokes the upload approval.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newWatchAddCommand();
std::unique_ptr<cli::Command> newWatchRmCommand();
std::unique_ptr<cli::Command> newWatchUninstallCommand();

}  // namespace velmor::cmd
