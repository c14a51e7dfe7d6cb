// A task record as the reset sees it: where its repository is, and the
// pause that clears its activation. Records may journal diffs of many
// megabytes, so discovery reads past them without keeping them, and the
// whole record is read again only when the pause is applied.
#pragma once

#include <string>

#include "onboardreset/plan.h"

namespace velmor::onboardreset {

struct TaskFinding {
  // Why the record could not be read; nothing else is set then.
  std::string error;
  std::string repo;
  std::string repository_id;
  // The pause, when the task is running or activated; it applies only
  // while the file is the one discovery read.
  Action apply;
};

TaskFinding DiscoverTask(const std::string& path);

}  // namespace velmor::onboardreset
