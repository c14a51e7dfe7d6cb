/*
 * Feeds stored hook diagnostics to the debug log; passing the returned time back as the next
 * cursor keeps records from being printed twice.
 */
#include <unistd.h>

#include "reviewloop/loop.h"
#include "reviewloop/runner.h"
#include "watch/hook_diagnostics.h"

namespace velmor::reviewloop {

base::Time logHookDiagnostics(const Runner& r, const std::string& repository, base::Time cursor) {
  const base::Time now = base::Time::FromSys(r.now());
  watch::pruneHookHistory(r.Root, now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(watch::kHookHistoryAge)));
  base::Time newest = cursor;
  for (const watch::storedHookDiagnostic& s : watch::hookDiagnostics(r.Root)) {
    const watch::hookDiagnostic& d = s.record;
    // Compared with the cursor passed in, not with newest, so the order of the records does not
    // matter. A record stamped exactly at the cursor counts as shown.
    if (!(d.At > cursor) || (!d.Repository.empty() && d.Repository != repository)) continue;
    // The texts are the agent's: the log line drops their control
    // characters.
    r.debugf("hook event={} tool={} tool_id={} repository={} status={}", d.Event, d.Tool, d.HasToolID, d.Repository,
             d.Status);
    if (d.At > newest) newest = d.At;
    if (now.Sub(d.At) > std::chrono::duration_cast<std::chrono::nanoseconds>(watch::kHookDiagnosticShownAge)) {
      ::unlink(s.path.c_str());
    }
  }
  return newest;
}

}  // namespace velmor::reviewloop
