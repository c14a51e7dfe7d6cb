/*
 * PrepareRelease runs as one pass under a lock per wrapper: it rereads the wrapper and the
 * recorded selection, settles permission, picks a candidate, installs and verifies it, asks it for
 * its protocol, and only then records it. A failed catalog fetch is carried along rather than
 * returned, so a recorded release that is still intact can be used without the network. Because
 * the selection's release and the task are written last, a refusal on the way leaves the earlier
 * choice in place. ManagedProtocolOf is the probe that runs the verified executable.
 */
#include "managed/release_prepare.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "managed/consent_updates.h"
#include "managed/engine.h"
#include "managed/selection.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {

// Each refusal is one static object built on first use, so callers can recognise it with Error::Is
// instead of comparing text.
const base::Error& ErrPolicyChanged() {
  static const base::Error e =
      base::Error::Sentinel("bootstrap policy changed before activation; create a task for the new policy");
  return e;
}
const base::Error& ErrReleaseWithdrawn() {
  static const base::Error e = base::Error::Sentinel("selected release was withdrawn; choose an eligible replacement");
  return e;
}
const base::Error& ErrNoSelectedRelease() {
  static const base::Error e = base::Error::Sentinel("no selected release");
  return e;
}
const base::Error& ErrReleaseUnverified() {
  static const base::Error e = base::Error::Sentinel("selected release failed verification");
  return e;
}
// Also stands for a probe that failed to run and for runtime-info that lacks an integer protocol,
// not just for a different number.
const base::Error& ErrManagedProtocol() {
  static const base::Error e = base::Error::Sentinel("release does not implement managed protocol 2");
  return e;
}

namespace release_prepare {
namespace {

// The catalog without the versions rolled back from.
Catalog WithoutRejected(Catalog catalog, const Selection& selection) {
  // The catalog is taken by value, so the caller's full copy keeps the rejected entries for the
  // withdrawal check that follows.
  std::erase_if(catalog.releases, [&](const Release& r) { return selection.rejected.contains(r.version); });
  return catalog;
}

// A version the catalog no longer lists passes; only an entry present and marked withdrawn is
// refused.
base::Status Unwithdrawn(const Catalog& full, const Release& candidate) {
  const Release* listed = full.Find(candidate.version);
  if (listed != nullptr && listed->withdrawn) return base::Fail(ErrReleaseWithdrawn());
  return base::Ok();
}

}  // namespace
}  // namespace release_prepare

base::Result<ReleaseState> PrepareRelease(const base::Context& ctx, const base::Environment& env, const Store& store,
                                          Task& task, bool allow_updates, const std::string& runtime_home,
                                          const ReleaseSteps& steps) {
  const std::string& wrapper = task.bootstrap.path;
  // Hashing the wrapper's path gives each wrapper its own lock name. The lock must be held before
  // the selection is read, or two prepares could overwrite each other's choice.
  VELMOR_ASSIGN(publock::Lock lock,
                TryLock(store.root, "release-" + base::Sha256Hex(wrapper)));
  VELMOR_ASSIGN(Selection selection, ReadSelection(store.root, wrapper));
  Bootstrap current;
  VELMOR_TRY(ReadBootstrap(wrapper, task.bootstrap.scope, current));
  if (!(current.policy == task.bootstrap.policy)) return base::Fail(ErrPolicyChanged());
  // A selection made under another policy is dropped whole: its release, previous release,
  // rejected versions and permission all start afresh.
  if (!(selection.policy == task.bootstrap.policy)) selection = Selection{.policy = task.bootstrap.policy};

  VELMOR_ASSIGN(bool authorized, AuthorizeManagedUpdates(ctx, env, store, allow_updates, task, selection));
  if (!authorized) return ReleaseState::kUpdatePermissionRequired;
  // Saved before any network step, so the permission survives a fetch or install that fails later.
  if (!selection.authorized) {
    selection.authorized = true;
    VELMOR_TRY(WriteSelection(store.root, wrapper, selection));
  }

  const base::Time now = steps.now ? steps.now() : base::Time::FromSys(std::chrono::system_clock::now());
  auto catalog = steps.fetch_catalog(ctx);
  Release candidate = selection.release;
  if (catalog) {
    VELMOR_ASSIGN(Release selected,
                  SelectRelease(task.bootstrap.policy, now, release_prepare::WithoutRejected(*catalog, selection)));
    const bool manual = task.bootstrap.policy.update_policy == "manual";
    // With 2026.1.10.1 recorded and 2026.1.15.1 selected, a manual policy without allow_updates
    // keeps the former and only notes the latter on the task as an offer.
    if (manual && !selection.release.version.empty() && selected.version != selection.release.version &&
        !allow_updates) {
      task.offered_release = selected.version;
    } else if (selection.release.version.empty() ||
               !VersionLess(selected.version, selection.release.version) ||
               task.bootstrap.policy.update_policy == "pinned") {
      // Reached on a first choice, an equal or newer version, or a pinned policy, which alone may
      // move backwards: from 2026.1.15.1, a selected 2026.1.10.1 is taken under "pinned" but
      // ignored under "stable".
      candidate = selected;
    }
    // Checks the candidate even when it is the recorded release that was kept, since that may have
    // been withdrawn since.
    VELMOR_TRY(release_prepare::Unwithdrawn(*catalog, candidate));
  } else if (selection.release.version.empty()) {
    return base::Fail(catalog.error());
  }
  if (candidate.version.empty()) return base::Fail(ErrNoSelectedRelease());

  selfupdate::Updater side = steps.updater;
  side.side_by_side = true;
  side.manifest_sha256 = candidate.manifest_sha256;
  side.home = runtime_home;
  VELMOR_ASSIGN(selfupdate::Status status, side.Check(candidate.version));
  if (status.state != selfupdate::kReady) {
    // Installing needs a fetched catalog; without one, only a release that is already ready can go
    // on.
    if (!catalog) return base::Fail(catalog.error());
    if (auto st = side.Apply(ctx, candidate.version, false, status); !st) {
      return base::Fail(NetworkError("release_install", st.error()));
    }
  }
  if (status.state != selfupdate::kReady) return base::Fail(ErrReleaseUnverified());

  // The protocol is asked of the very bytes that were verified.
  VELMOR_ASSIGN(selfupdate::Verified verified, side.CheckVerified(candidate.version));
  if (verified.status.state != selfupdate::kReady) return base::Fail(ErrReleaseUnverified());
  auto protocol = steps.protocol(ctx, verified);
  if (!protocol || *protocol != kManagedProtocol) return base::Fail(ErrManagedProtocol());

  selfupdate::Updater global = side;
  global.side_by_side = false;
  VELMOR_ASSIGN(selfupdate::Status launcher, global.Check(candidate.version));
  // A launcher in any other state, such as an outdated one that is not managed, is left as it is.
  if (launcher.state == selfupdate::kMissing ||
      (launcher.managed && launcher.state == selfupdate::kUpdateAvailable)) {
    VELMOR_TRY(global.InstallLauncher(ctx, candidate.version, false, launcher));
  }
  // Preparing the same release again must not touch previous, or it would equal the current
  // release and rollback would lose its target.
  if (!selection.release.version.empty() && selection.release.version != candidate.version) {
    selection.previous = selection.release;
  }
  selection.release = candidate;
  VELMOR_TRY(WriteSelection(store.root, wrapper, selection));
  task.release = candidate.version;
  VELMOR_TRY(store.Save(task));
  VELMOR_TRY(lock.Close());
  return ReleaseState::kReady;
}

base::Result<int64_t> ManagedProtocolOf(const base::Context& ctx, const base::Environment& env,
                                        const selfupdate::Verified& release) {
  base::Command cmd{.argv = {release.status.path, "runtime-info"},
                    .env = env.Entries(),
                    .stdout_limit = runtimeversion::kMaxRuntimeInfo,
                    .overflow = base::OutputOverflow::kFail,
                    .timeout = runtimeversion::kProbeLimit,
                    .discard_stderr = true};
  // Runs the open descriptor that was verified, so a file swapped in at the path afterwards is not
  // executed. The descriptor stays owned by release, which must outlive the run.
  cmd.exec_fd = release.executable.get();
  VELMOR_ASSIGN(base::RunResult run, base::Run(ctx, cmd));
  VELMOR_ASSIGN(base::JSON info, base::Parse(run.stdout_data));
  if (!info.is_object()) return base::Fail(ErrManagedProtocol());
  auto protocol = info.find("managed_protocol");
  // A string "2" or a fractional 2.0 is refused here, before the conversion to an integer.
  if (protocol == info.end() || !protocol->is_number_integer()) return base::Fail(ErrManagedProtocol());
  return protocol->get<int64_t>();
}

}  // namespace velmor::managed
