#include "cmd/task/task_approval.h"

namespace velmor::cmd {

managed::ApprovalDeps managedApprovalDeps(const Settled&) { return {}; }
managed::PortableDeps managedPortableDeps(const Settled&) { return {}; }
base::Status managedApproval(cli::Command&, const Settled&, const managed::Store&, managed::Task&) {
  return base::Fail("browser approval is not available yet");
}

}  // namespace velmor::cmd
