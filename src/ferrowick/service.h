// The service operations the commands and the review loop call, as one
// interface, so that tests can stand in for the service where the stand-in
// cannot play the case; ClientService carries them out over a Client.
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
#include "ferrowick/workspace_upload.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::ferrowick {

// ferrowick/accounts.h
struct LoginOptions;
struct DeviceLogin;
struct PasswordLoginOptions;
struct BrowserLoginOptions;
struct TokenResponse;
// ferrowick/setup.h
struct SetupGrant;
// ferrowick/workspace.h
struct WorkspaceSubmission;
struct WorkspaceReview;
// ferrowick/installations.h
struct ActivationEvent;

// Activation reports, offered by the services that take them; callers
// find out with a dynamic_cast, so a test service need not offer it.
class ActivationReporter {
 public:
  virtual ~ActivationReporter() = default;
  virtual base::Status ReportActivation(const base::Context& ctx, std::string_view token,
                                        const ActivationEvent& event) = 0;
};

class Service {
 public:
  virtual ~Service() = default;

  // Logins (ferrowick/accounts.h).
  virtual base::Result<DeviceLogin> BeginLogin(const base::Context& ctx, const LoginOptions& opts) = 0;
  virtual base::Result<std::string> BrowserLoginURL(const BrowserLoginOptions& opts) = 0;
  virtual base::Result<TokenResponse> ExchangeCode(const base::Context& ctx, std::string_view code,
                                                   std::string_view codeVerifier, std::string_view redirectURI) = 0;
  virtual base::Result<TokenResponse> LoginWithPassword(const base::Context& ctx,
                                                        const PasswordLoginOptions& opts) = 0;
  virtual base::Result<TokenResponse> PollToken(const base::Context& ctx, std::string_view deviceCode) = 0;
  virtual base::Status Revoke(const base::Context& ctx, std::string_view token) = 0;

  // Setup grants (ferrowick/setup.h), with the body in its wire form; an
  // empty token sends no authorisation.
  virtual base::Result<SetupGrant> PostSetupGrant(const base::Context& ctx, std::string_view token,
                                                  const JSONValue& body) = 0;

  // Workspace reviews (ferrowick/workspace.h, ferrowick/workspace_upload.h).
  virtual base::Result<WorkspaceReview> StartWorkspace(const base::Context& ctx, std::string_view token,
                                                       const WorkspaceSubmission& sub) = 0;
  virtual base::Result<WorkspaceReview> GetWorkspace(const base::Context& ctx, std::string_view token,
                                                     std::string_view reviewID) = 0;
  virtual base::Result<WorkspaceReview> GetWorkspaceResults(const base::Context& ctx, std::string_view token,
                                                            std::string_view reviewID) = 0;
  // agrees: true, false or absent.
  virtual base::Status ReportWorkspaceLead(const base::Context& ctx, std::string_view token, std::string_view reviewID,
                                           std::string_view leadID, std::string_view status, std::string_view reason,
                                           std::optional<bool> agrees) = 0;
  // One tree, described against the tree uploaded before (previous may be
  // null), sending only what the service lacks. blobs knows the size of
  // every entry's content: the service may have lost previous and want the
  // whole tree described.
  virtual base::Result<WorkspaceTree> UploadWorkspaceIncremental(const base::Context& ctx, std::string_view token,
                                                                 std::string_view repository,
                                                                 const std::vector<sourcesnapshot::Entry>& entries,
                                                                 const WorkspaceBlobs& blobs,
                                                                 const WorkspaceTree* previous,
                                                                 const WorkspaceUploadProgress& progress) = 0;
};

// The service of one client. Tests that only watch a call derive from it.
class ClientService : public Service, public ActivationReporter {
 public:
  explicit ClientService(Client c) : client_(std::move(c)) {}

  base::Result<DeviceLogin> BeginLogin(const base::Context& ctx, const LoginOptions& opts) override;
  base::Result<std::string> BrowserLoginURL(const BrowserLoginOptions& opts) override;
  base::Result<TokenResponse> ExchangeCode(const base::Context& ctx, std::string_view code,
                                           std::string_view codeVerifier, std::string_view redirectURI) override;
  base::Result<TokenResponse> LoginWithPassword(const base::Context& ctx, const PasswordLoginOptions& opts) override;
  base::Result<TokenResponse> PollToken(const base::Context& ctx, std::string_view deviceCode) override;
  base::Status Revoke(const base::Context& ctx, std::string_view token) override;
  base::Result<SetupGrant> PostSetupGrant(const base::Context& ctx, std::string_view token,
                                          const JSONValue& body) override;

  base::Result<WorkspaceReview> StartWorkspace(const base::Context& ctx, std::string_view token,
                                               const WorkspaceSubmission& sub) override;
  base::Result<WorkspaceReview> GetWorkspace(const base::Context& ctx, std::string_view token,
                                             std::string_view reviewID) override;
  base::Result<WorkspaceReview> GetWorkspaceResults(const base::Context& ctx, std::string_view token,
                                                    std::string_view reviewID) override;
  base::Status ReportWorkspaceLead(const base::Context& ctx, std::string_view token, std::string_view reviewID,
                                   std::string_view leadID, std::string_view status, std::string_view reason,
                                   std::optional<bool> agrees) override;
  base::Result<WorkspaceTree> UploadWorkspaceIncremental(const base::Context& ctx, std::string_view token,
                                                         std::string_view repository,
                                                         const std::vector<sourcesnapshot::Entry>& entries,
                                                         const WorkspaceBlobs& blobs,
                                                         const WorkspaceTree* previous,
                                                         const WorkspaceUploadProgress& progress) override;
  base::Status ReportActivation(const base::Context& ctx, std::string_view token,
                                const ActivationEvent& event) override;

 private:
  Client client_;
};

// The service at apiURL.
std::shared_ptr<Service> NewService(const std::string& apiURL);

}  // namespace velmor::ferrowick
