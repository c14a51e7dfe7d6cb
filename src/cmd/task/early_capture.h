// A capture of the task's checkout that `task submit` makes while its
// account check is under way (task_run.cpp), handed to the engine in place
// of the one the engine would make first (task_engine.cpp).
#pragma once

#include "base/error.h"
#include "sourcesnapshot/capture.h"

namespace velmor::cmd {

struct EarlyCapture {
  base::Result<sourcesnapshot::Capture> result = base::Fail("early capture not made");
};

}  // namespace velmor::cmd
