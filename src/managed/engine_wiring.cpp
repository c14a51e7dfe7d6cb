// The engine as the task commands run it: the checkout captured with the
// workspace limits and uploaded by the review loop's snapshot upload, both
// keeping what they learn beside the watch state of the task's service and
// profile, as the review command does.
#include "managed/engine.h"
#include "watch/watch_paths.h"

namespace velmor::managed {

CaptureFunc WorkspaceCapture(base::Environment env) {
  return [env = std::move(env)](const base::Context& ctx, const Task& task) -> base::Result<sourcesnapshot::Capture> {
    sourcesnapshot::CaptureOptions opts;
    opts.Workspace = true;
    opts.Dir = task.repo;
    opts.Base = task.base;
    // The engine needs the manifest, not its encoding to decode again.
    opts.Output = sourcesnapshot::CaptureOutput::kManifest;
    opts.Env = env;
    if (auto where = watch::watchPaths(env, task.api, task.profile)) {
      opts.DigestCacheDir = where->state + "/blob-digests";
    }
    sourcesnapshot::Capture captured;
    VELMOR_TRY(sourcesnapshot::CaptureWorktree(ctx, opts, captured));
    return captured;
  };
}

UploadFunc SnapshotUpload(std::shared_ptr<ferrowick::Service> service, base::Environment env) {
  return [service = std::move(service), env = std::move(env)](
             const base::Context& ctx, std::string_view token, const std::string& repository, const Task& task,
             const sourcesnapshot::Manifest& manifest) -> base::Result<reviewloop::UploadedSnapshots> {
    VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, task.api, task.profile));
    reviewloop::Runner runner = reviewloop::Runner::ForUploads(service, where.state, task.api, task.profile,
                                                               std::string(token), nullptr, env);
    return runner.UploadSnapshots(ctx, task.repo, repository, manifest);
  };
}

Engine NewEngine(Store store, std::shared_ptr<ferrowick::Service> service, base::Environment env) {
  return Engine{.store = std::move(store),
                .service = service,
                .capture = WorkspaceCapture(env),
                .upload = SnapshotUpload(service, env),
                .env = env};
}

}  // namespace velmor::managed
