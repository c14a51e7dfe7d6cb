// Changes run in a child process of their own and stopped at a durable
// step: the N-th rootreplace::Failpoint the change meets kills the child
// (SIGKILL, as a power cut or an OOM kill would) or fails that step, so
// that a test can check what the next process finds. A counting run says
// how many steps there are to stop at.
//
//   base::Status ApplyBody(const std::vector<std::string>& args) { ... }
//   const bool kApply = velmor::testing::RegisterStepBody("apply", &ApplyBody);
//   ...
//   auto count = velmor::testing::RunStepBody("apply", StepAction::kCount, 0, {dir});
//   for (long n = 1; n <= count.Steps(); ++n) {
//     auto run = velmor::testing::RunStepBody("apply", StepAction::kKill, n, {copy});
//     ASSERT_TRUE(run.Killed());
//     ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace velmor::testing {

enum class StepAction {
  kPlain,  // no hook: the change as the program runs it
  kCount,  // count the steps, stop at none
  kKill,   // SIGKILL at the step
  kFail,   // the step fails with "<step>: input/output error"
};

// Sets rootreplace's failpoint hook in this process for action at the
// step-th point met (1 for the first). Before any thread starts.
void ArmFailpoint(StepAction action, long step);
// Unsets the hook; returns the points met since it was armed.
long DisarmFailpoint();

// A change a child runs; what it returns is the run's outcome. Setting up
// before the change must meet no failpoint.
using StepBody = base::Status (*)(const std::vector<std::string>& args);

// Registers body under name for RunStepBody. Returns true.
bool RegisterStepBody(std::string_view name, StepBody body);

struct StepRun {
  base::ChildExit exit;
  // "<points met> ok" or "<points met> error: <message>"; what a killed
  // child wrote is empty.
  std::string out;

  long Steps() const;
  bool Killed() const;
  // Ended by its own outcome: 0 for ok, 1 for an error.
  bool Exited(int code) const { return exit.signal == 0 && exit.exit_code == code; }
};

// A child for the body registered under name with the failpoint armed for
// action and step, for a test that starts and drives it itself; its
// standard input and output are pipes.
base::ChildOptions StepBodyOptions(std::string_view name, StepAction action, long step,
                                   const std::vector<std::string>& args);

// Runs the body registered under name in a child with the failpoint armed
// for action and step, and waits for it. prefix goes in front of the
// child's command line (a tracer: strace -f -o log). The child's standard
// input is empty; its standard error is this process's.
StepRun RunStepBody(std::string_view name, StepAction action, long step, const std::vector<std::string>& args,
                    std::vector<std::string> prefix = {});

// Starts a child made from StepBodyOptions and waits for it, collecting its
// outcome, for a test that changes more of its command line than a prefix.
StepRun RunStepChild(base::ChildOptions opts);

}  // namespace velmor::testing
