// Preparing one side-by-side runtime for a forwarded hook event: waking it
// when the event brings it work, suspending it at once when nothing needs
// it, so that an idle release costs no watcher between the supervisor's
// passes.
#include <string>

#include "cmd/watch/runtime_dispatch.h"
#include "hooks/handler.h"
#include "watch/runtime_idle.h"
#include "watch/runtime_supervisor.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace runtime_prepare {

bool needed(const base::Context& ctx, const std::string& state, bool pinned, const hooks::HookInput& event,
            const base::Time& now) {
  if (pinned && !event.Session.empty() && event.Event == "PreToolUse" && hooks::mutates(ctx, event)) return true;
  return watch::completedReviewWaiting(state, event.Event, event.Session, event.Turn, now);
}

}  // namespace runtime_prepare

base::Status prepareHookRuntime(const base::Context& ctx, const std::string& runtimeState, bool pinned,
                                const hooks::HookInput& event, const base::Time& now) {
  namespace rp = runtime_prepare;
  // Every wait below ends with ctx, whose deadline is the dispatch's: the
  // lock's and the stopping watcher's 15 s never reach past it.
  VELMOR_ASSIGN(publock::Lock lock, watch::lifecycleLock(ctx, runtimeState));
  auto prepared = [&]() -> base::Status {
    if (watch::userPaused(runtimeState)) return base::Ok();
    if (rp::needed(ctx, runtimeState, pinned, event, now)) {
      VELMOR_TRY(watch::recordRuntimeActivity(runtimeState, now));
      // The watcher itself is started by the runtime's own hook, on demand.
      return watch::resumeIdleRuntime(ctx, runtimeState);
    }
    watch::watchLiveness live = watch::settledWatch(ctx, runtimeState);
    if (!live.err.empty()) return base::Fail(live.err);
    // A running watcher is the supervisor's to judge.
    if (live.running) return base::Ok();
    if (watch::runtimeHasWork(runtimeState, now)) return watch::resumeIdleRuntime(ctx, runtimeState);
    if (watch::paused(runtimeState)) return base::Ok();
    return watch::WriteIdleMarkers(runtimeState, now);
  }();
  (void)lock.Close();  // the lock goes with its descriptor in any case
  return prepared;
}

}  // namespace velmor::cmd
