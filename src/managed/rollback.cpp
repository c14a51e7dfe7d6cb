/*
 * Steps a wrapper's recorded selection back by one release. The wrapper's lock is held from the
 * read to the write, so the checks and the change concern the same record, and a refusal leaves
 * that record as it was.
 */
#include "managed/rollback.h"

#include "managed/runtime_home.h"
#include "managed/selection.h"
#include "managed/store_open.h"
#include "selfupdate/installation.h"
#include "sourcesnapshot/manifest.h"
#include "watch/store_json.h"

namespace velmor::managed {

std::string ReleaseLockName(std::string_view wrapper_path) {
  return "release-" + sourcesnapshot::Digest(wrapper_path);
}

base::Status RollbackManaged(const std::string& store_root, const Task& task, const base::Environment& env) {
  const std::string& wrapper = task.bootstrap.path;
  VELMOR_ASSIGN(publock::Lock lock, TryLock(store_root, ReleaseLockName(wrapper)));
  // A missing selection is an error here: there is nothing to go back to.
  Selection selection;
  VELMOR_TRY(watch::Read(SelectionPath(store_root, wrapper), selection));
  if (selection.policy.update_policy == "pinned") {
    return base::Fail("change the repository pin explicitly to select a different release");
  }
  // A task still on an older release must not undo a selection it does not run.
  if (selection.release.version != task.release) {
    return base::Fail("selected release changed; rollback requires a task on the current selection");
  }
  if (selection.previous.version.empty()) return base::Fail("no previous verified release is available");
  VELMOR_ASSIGN(std::string home, TaskRuntimeHome(task, env));
  selfupdate::Updater updater{.side_by_side = true, .home = home};
  auto status = updater.Check(selection.previous.version);
  if (!status || status->state != selfupdate::kReady) return base::Fail("previous release is unavailable or modified");

  // Must come before the next line overwrites release, or the version being restored would be the
  // one rejected.
  selection.rejected[selection.release.version] = true;
  selection.release = selection.previous;
  // Leaves one step of history: a second rollback in a row is refused for want of a previous
  // release.
  selection.previous = Release{};
  return WriteSelection(store_root, wrapper, selection);
}

}  // namespace velmor::managed
