#include "cmd/task/task_run.h"

namespace velmor::cmd {

base::Status runTaskSubcommand(cli::Command& cmd, std::string_view handle, const taskOptions& opts) {
  (void)handle;
  (void)opts;
  return base::Fail("velmor task " + cmd.Name() + " is not available in this build yet");
}

}  // namespace velmor::cmd
