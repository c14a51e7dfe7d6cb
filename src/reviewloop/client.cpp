/*
 * Passes the review loop's service operations on to the ferrowick functions, adding the one stored
 * client_ to the caller's arguments. Results and errors come back exactly as those functions
 * return them, with no retry, caching or translation here. Callers get the object from the factory
 * as a shared Client pointer.
 */
#include "reviewloop/client.h"

namespace velmor::reviewloop {

base::Result<ferrowick::WorkspaceReview> serviceClient::GetWorkspace(const base::Context& ctx, std::string_view token,
                                                                     std::string_view reviewID) {
  return ferrowick::GetWorkspace(client_, ctx, token, reviewID);
}

base::Status serviceClient::ReportWorkspaceLead(const base::Context& ctx, std::string_view token,
                                                std::string_view reviewID, std::string_view leadID,
                                                std::string_view status, std::string_view reason,
                                                std::optional<bool> agrees) {
  // agrees stays optional all the way through, so an absent answer is not turned into false.
  return ferrowick::ReportWorkspaceLead(client_, ctx, token, reviewID, leadID, status, reason, agrees);
}

base::Result<ferrowick::WorkspaceReview> serviceClient::StartWorkspace(const base::Context& ctx, std::string_view token,
                                                                       const ferrowick::WorkspaceSubmission& sub) {
  return ferrowick::StartWorkspace(client_, ctx, token, sub);
}

base::Result<std::pair<std::string, std::string>> serviceClient::UploadWorkspaceTree(
    const base::Context& ctx, std::string_view token, std::string_view repository,
    const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents) {
  return ferrowick::UploadWorkspaceTree(client_, ctx, token, repository, entries, contents);
}

base::Result<ferrowick::WorkspaceTree> serviceClient::UploadWorkspaceIncremental(
    const base::Context& ctx, std::string_view token, std::string_view repository,
    const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents,
    const ferrowick::WorkspaceTree* previous, const ferrowick::WorkspaceUploadProgress& progress) {
  // previous is handed on as a pointer, null included, when there is no earlier tree to describe
  // the upload against.
  return ferrowick::UploadWorkspaceIncremental(client_, ctx, token, repository, entries, contents, previous, progress);
}

// The returned pointer is typed Client, but the object also implements incrementalUploader, so a
// dynamic_cast to that interface succeeds.
std::shared_ptr<Client> NewServiceClient(ferrowick::Client c) { return std::make_shared<serviceClient>(std::move(c)); }

}  // namespace velmor::reviewloop
