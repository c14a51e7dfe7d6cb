// The child of the recovery suites (recovery_test.cpp): one change stopped
// at a durable step.
#include <string>
#include <vector>

#include "repository/recovery_ops_test.h"
#include "support/failpoint_child.h"

namespace velmor::repository {
namespace recovery_test_child {

// args: op, root.
base::Status CrashBody(const std::vector<std::string>& args) { return recovery_ops::RunOp(args.at(0), args.at(1)); }
const bool kCrashBody = velmor::testing::RegisterStepBody("repository-crash", &CrashBody);

}  // namespace recovery_test_child
}  // namespace velmor::repository
