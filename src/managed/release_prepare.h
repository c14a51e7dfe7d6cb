// Settling the release a task is pinned to: chosen from the signed
// catalog under the skill wrapper's update policy, installed side by side,
// verified, asked for its managed protocol, and recorded in the wrapper's
// selection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "managed/catalog.h"
#include "managed/result_status.h"
#include "managed/store.h"
#include "managed/task.h"
#include "selfupdate/installation.h"

namespace velmor::managed {

// The fixed refusals of the selection.
const base::Error& ErrPolicyChanged();       // the wrapper's policy changed since the task began
const base::Error& ErrReleaseWithdrawn();    // the candidate is withdrawn
const base::Error& ErrNoSelectedRelease();   // nothing to select
const base::Error& ErrReleaseUnverified();   // installed but not ready
// "release does not implement managed protocol 2": kManagedProtocol is
// what a release must answer in its runtime-info.
const base::Error& ErrManagedProtocol();

// What the selection reaches outside the store, replaceable in tests.
struct ReleaseSteps {
  // The verified catalog, fetched under the caller's deadline.
  std::function<base::Result<Catalog>(const base::Context&)> fetch_catalog;
  // The updater every check and install starts from (its client, endpoint,
  // platform and launcher probe); side_by_side, manifest_sha256 and home
  // are set per step.
  selfupdate::Updater updater;
  // The managed protocol the verified release answers (ManagedProtocolOf
  // in the program).
  std::function<base::Result<int64_t>(const base::Context&, const selfupdate::Verified&)> protocol;
  std::function<base::Time()> now;
};

enum class ReleaseState { kReady, kUpdatePermissionRequired };

// Selects, installs and verifies the task's release under runtime_home.
// Ready: the task's release is set and saved. Runs under the wrapper's
// release lock (busy: fails at once).
base::Result<ReleaseState> PrepareRelease(const base::Context& ctx, const base::Environment& env, const Store& store, Task& task,
                                          bool allow_updates, const std::string& runtime_home,
                                          const ReleaseSteps& steps);

// Runs the verified release's descriptor with `runtime-info` (3 s, 64 KiB)
// and reads its managed_protocol; the release's path is only argv[0].
base::Result<int64_t> ManagedProtocolOf(const base::Context& ctx, const base::Environment& env,
                                        const selfupdate::Verified& release);

}  // namespace velmor::managed
