#include "cmd/prepare/prepare.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newPrepareCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("prepare", "Prepare or resume a version-pinned managed review task");
  return cmd;
}

}  // namespace velmor::cmd
