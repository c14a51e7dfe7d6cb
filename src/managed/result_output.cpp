#include "managed/result_output.h"

namespace velmor::managed {

base::Status OutputManaged(const OutputCall&, const Task&, TaskResult) { return base::Fail("not yet"); }

void PrepareAttention(TaskResult&) {}

}  // namespace velmor::managed
