// A session watcher from start to end: the control socket (when the
// configuration has a key), the file-system notifier, the first scan, the
// loop, and the teardown that cancels and waits for every review job.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/service.h"
#include "sessionwatch/config.h"
#include "sessionwatch/hypothesis_wait.h"
#include "sessionwatch/service.h"

namespace velmor::sessionwatch {

// "an idle timeout needs a control timeout": the watcher would end at once.
const base::Error& ErrIdleWithoutControlTimeout();

// Blocks until the watcher ends: the loop's error, or the error of
// listening, of creating the notifier or of the first scan.
base::Status Serve(const base::Context& ctx, WatcherClients clients, ApprovalTest allowed, Config cfg);

}  // namespace velmor::sessionwatch
