// The service operations the review loop and the snapshot upload need,
// as an interface, so that tests and other callers can stand in for the
// service client. Optional capabilities are further interfaces that a
// client may also implement; callers find them with dynamic_cast.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/client.h"
#include "ferrowick/workspace.h"
#include "ferrowick/workspace_upload.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::reviewloop {

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<ferrowick::WorkspaceReview> GetWorkspace(const base::Context& ctx, std::string_view token,
                                                                std::string_view reviewID) = 0;
  // agrees: true, false or absent.
  virtual base::Status ReportWorkspaceLead(const base::Context& ctx, std::string_view token, std::string_view reviewID,
                                           std::string_view leadID, std::string_view status, std::string_view reason,
                                           std::optional<bool> agrees) = 0;
  virtual base::Result<ferrowick::WorkspaceReview> StartWorkspace(const base::Context& ctx, std::string_view token,
                                                                  const ferrowick::WorkspaceSubmission& sub) = 0;
  // A whole tree: the repository id and the snapshot id.
  virtual base::Result<std::pair<std::string, std::string>> UploadWorkspaceTree(
      const base::Context& ctx, std::string_view token, std::string_view repository,
      const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents) = 0;
};

// Uploads described against the tree uploaded before (previous may be
// null), sending only what the service lacks.
class incrementalUploader {
 public:
  virtual ~incrementalUploader() = default;
  virtual base::Result<ferrowick::WorkspaceTree> UploadWorkspaceIncremental(
      const base::Context& ctx, std::string_view token, std::string_view repository,
      const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents,
      const ferrowick::WorkspaceTree* previous, const ferrowick::WorkspaceUploadProgress& progress) = 0;
};

// The service client of one API URL behind both interfaces.
class serviceClient final : public Client, public incrementalUploader {
 public:
  explicit serviceClient(ferrowick::Client c) : client_(std::move(c)) {}

  base::Result<ferrowick::WorkspaceReview> GetWorkspace(const base::Context& ctx, std::string_view token,
                                                        std::string_view reviewID) override;
  base::Status ReportWorkspaceLead(const base::Context& ctx, std::string_view token, std::string_view reviewID,
                                   std::string_view leadID, std::string_view status, std::string_view reason,
                                   std::optional<bool> agrees) override;
  base::Result<ferrowick::WorkspaceReview> StartWorkspace(const base::Context& ctx, std::string_view token,
                                                          const ferrowick::WorkspaceSubmission& sub) override;
  base::Result<std::pair<std::string, std::string>> UploadWorkspaceTree(
      const base::Context& ctx, std::string_view token, std::string_view repository,
      const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents) override;
  base::Result<ferrowick::WorkspaceTree> UploadWorkspaceIncremental(
      const base::Context& ctx, std::string_view token, std::string_view repository,
      const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceContents& contents,
      const ferrowick::WorkspaceTree* previous, const ferrowick::WorkspaceUploadProgress& progress) override;

 private:
  ferrowick::Client client_;
};

std::shared_ptr<Client> NewServiceClient(ferrowick::Client c);

}  // namespace velmor::reviewloop
