/*
 * Carries out a plan in a fixed order: prepare each existing store, run the watcher actions, then
 * run the others. One hold spans all of it, so markers and locks last until the function returns
 * by whichever path. Outcomes are written back into the entries, and completeness is read from
 * their errors alone.
 */
#include "onboardreset/run.h"

#include <chrono>

#include "base/files.h"
#include "onboardreset/markers.h"
#include "paths/paths.h"
#include "watch/watch_paths.h"

namespace velmor::onboardreset {

namespace run_cpp {

base::Time systemNow() { return base::Time::FromSys(std::chrono::system_clock::now()); }

// A watcher keeps uploading while the settings it read stay cached, so
// watchers are stopped before anything else is touched.
bool isWatcher(const Entry& e) { return e.kind == "watcher"; }

// The context is checked before each action, so after a cancellation the remaining entries fail
// with the context's message and their actions are not called. Work another run already did counts
// as cleared and only extends the detail, as in "pause task (already done)".
void apply(const base::Context& ctx, Entry& e) {
  if (base::Error err = ctx.Err(); !err.empty()) {
    e.status = kStatusFailed;
    e.error = err.message();
    return;
  }
  if (base::Status st = e.apply(ctx); st) {
    e.status = kStatusCleared;
    e.error.clear();
  } else if (st.error().Is(ErrAlreadyGone()) || st.error().Is(ErrAlreadyDone())) {
    e.status = kStatusCleared;
    e.error.clear();
    e.detail += " (" + st.error().message() + ")";
  } else {
    e.status = kStatusFailed;
    e.error = st.error().message();
  }
}

}  // namespace run_cpp

void RunReset(const base::Context& ctx, Plan& plan, const runOptions& opts) {
  if (base::Error err = ctx.Err(); !err.empty()) {
    plan.Problem("reset", "", err.message());
    return;
  }
  // Taken once, so that all stores get the same cutoff.
  const base::Time now = opts.now ? opts.now() : run_cpp::systemNow();
  resetHold hold;
  for (const std::string& state : plan.states) {
    const std::string store = paths::Join({state, "managed"});
    auto st = base::Lstat(store);
    // A state directory without a store is skipped here, since Prepare would create one.
    if (!st && base::IsNotExist(st.error())) continue;
    // Any other trouble with the store shows in taking its lock.
    if (auto refused = hold.Prepare(store, now)) {
      plan.Problem(refused->kind, refused->path, refused->err.message());
      return;  // hold releases markers, then locks
    }
  }
  for (Entry& e : plan.entries)
    if (e.apply && run_cpp::isWatcher(e)) run_cpp::apply(ctx, e);
  for (Entry& e : plan.entries)
    if (e.apply && !run_cpp::isWatcher(e)) run_cpp::apply(ctx, e);
}

base::Status StopWatcher(const base::Context& ctx, const std::string& dir) {
  return watch::stopWatcher(ctx, dir, watch::stopUntil::lockFree);
}

bool Incomplete(const Plan& plan) {
  for (const Entry& e : plan.entries)
    if (!e.error.empty()) return true;
  return false;
}

}  // namespace velmor::onboardreset
