#include "managed/result.h"

namespace velmor::managed {

TaskResult ResultFor(const Task& task, const base::Environment& env) {
  (void)env;
  TaskResult r;
  r.state = task.stage;
  return r;
}

base::Result<std::string> TaskBinary(const Task&, const base::Environment&) { return base::Fail("not yet"); }

std::string EncodeResult(const TaskResult& result) {
  return base::Write(base::EncodeValue(result), {.newline = true});
}

}  // namespace velmor::managed
