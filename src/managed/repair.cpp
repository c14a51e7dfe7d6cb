#include "managed/repair.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "managed/runtime_home.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {

base::Status RepairManagedRelease(const base::Context& ctx, const Task& task, const base::Environment& env,
                                  const RepairSource& source) {
  // Never "dev": a development task has nothing to reinstall.
  if (!runtimeversion::IsStableVersion(task.release)) return base::Fail("task has no valid pinned release");
  const http::Client client = source.client.value_or(
      http::Client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)}));
  VELMOR_ASSIGN(Catalog catalog, FetchCatalog(ctx, client, source.catalog));
  const Release* release = catalog.Find(task.release);
  if (release == nullptr || release->withdrawn || release->protocol != 2) {
    return base::Fail("task's pinned release is unavailable or withdrawn");
  }
  VELMOR_ASSIGN(std::string home, TaskRuntimeHome(task, env));

  selfupdate::Updater updater{.side_by_side = true, .manifest_sha256 = release->manifest_sha256, .home = home};
  updater.client = source.client;
  updater.base_url = source.downloads_url.empty() ? source.catalog.downloads_url : source.downloads_url;
  updater.supports = source.supports;
  // A release whose executable was deleted leaves its record behind, and
  // the installation publishes only into an empty place: the record of
  // nothing is dropped first. A release present in any form is kept.
  VELMOR_ASSIGN(selfupdate::Status before, updater.Check(task.release));
  if (before.state == selfupdate::kMissing) {
    const std::string record = before.path.substr(0, before.path.rfind('/') + 1) + "installation.json";
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::Errno("remove " + record, errno));
    }
  }
  selfupdate::Status status;
  VELMOR_TRY(updater.Apply(ctx, task.release, false, status));
  if (status.state != selfupdate::kReady) return base::Fail("pinned runtime repair did not complete");
  selfupdate::Status launcher;
  return updater.InstallLauncher(ctx, task.release, false, launcher);
}

}  // namespace velmor::managed
