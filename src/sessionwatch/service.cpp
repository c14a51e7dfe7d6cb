/*
 * Passes the watcher's optional calls on to the free ferrowick functions of the same name, adding
 * the client that each WatcherService keeps, and hands their status or result back unchanged.
 * Uploading a tree stands apart from the class: it works on whichever ferrowick::Service it is
 * given.
 */
#include "sessionwatch/service.h"

#include "ferrowick/workspace.h"
#include "reviewloop/manifest_blobs.h"

namespace velmor::sessionwatch {

// Four ids of one type stand side by side, so a swapped pair would still compile; the order here
// must match the ferrowick function's.
base::Status WatcherService::PrepareWorkspace(const base::Context& ctx, std::string_view token,
                                              std::string_view repositoryID, std::string_view snapshotID,
                                              std::string_view baseSnapshotID, std::string_view reviewID) {
  return ferrowick::PrepareWorkspace(client_, ctx, token, repositoryID, snapshotID, baseSnapshotID, reviewID);
}

base::Status WatcherService::ReportWorkspaceLifecycle(const base::Context& ctx, std::string_view token,
                                                      const base::JSON& event) {
  return ferrowick::ReportWorkspaceLifecycle(client_, ctx, token, event);
}

base::Result<std::vector<ferrowick::WorkspaceReviewArea>> WatcherService::TriageWorkspace(
    const base::Context& ctx, std::string_view token, std::string_view reviewID, std::string_view diff) {
  return ferrowick::TriageWorkspace(client_, ctx, token, reviewID, diff);
}

base::Result<std::pair<std::string, std::string>> uploadTree(ferrowick::Service& svc, const base::Context& ctx,
                                                             std::string_view token, std::string_view repository,
                                                             const std::vector<sourcesnapshot::Entry>& entries,
                                                             const sourcesnapshot::Manifest& contents) {
  reviewloop::manifestBlobs blobs(contents);
  VELMOR_ASSIGN(ferrowick::WorkspaceTree tree,
                svc.UploadWorkspaceIncremental(ctx, token, repository, entries, blobs, nullptr, {}));
  // Both halves are strings, so callers depend on the order: repository id first, snapshot id
  // second.
  return std::pair{std::move(tree.RepositoryID), std::move(tree.SnapshotID)};
}

}  // namespace velmor::sessionwatch
