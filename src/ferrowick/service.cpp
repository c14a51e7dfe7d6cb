/*
 * Carries out the service interface by passing each call on to a free function of the same name,
 * with the client held in client_ as its first argument. The methods add no checks, retries or
 * state of their own, so results and errors come back as the free functions gave them. Callers
 * hold the object through the abstract interface that NewService returns, which lets a test put
 * another class in its place.
 */
#include "ferrowick/service.h"

#include "ferrowick/accounts.h"
#include "ferrowick/installations.h"
#include "ferrowick/setup_json.h"
#include "ferrowick/workspace.h"

namespace velmor::ferrowick {

base::Result<DeviceLogin> ClientService::BeginLogin(const base::Context& ctx, const LoginOptions& opts) {
  // The ferrowick:: qualifier is needed here and in every method below: inside the class the bare
  // name finds the member first, which takes no client, and the call would not compile.
  return ferrowick::BeginLogin(client_, ctx, opts);
}

base::Result<std::string> ClientService::BrowserLoginURL(const BrowserLoginOptions& opts) {
  return ferrowick::BrowserLoginURL(client_, opts);
}

base::Result<TokenResponse> ClientService::ExchangeCode(const base::Context& ctx, std::string_view code,
                                                        std::string_view codeVerifier, std::string_view redirectURI) {
  // code, codeVerifier and redirectURI share one type, so a swapped pair still compiles; keep the
  // order of the declaration.
  return ferrowick::ExchangeCode(client_, ctx, code, codeVerifier, redirectURI);
}

base::Result<TokenResponse> ClientService::LoginWithPassword(const base::Context& ctx,
                                                             const PasswordLoginOptions& opts) {
  return ferrowick::LoginWithPassword(client_, ctx, opts);
}

base::Result<TokenResponse> ClientService::PollToken(const base::Context& ctx, std::string_view deviceCode) {
  return ferrowick::PollToken(client_, ctx, deviceCode);
}

base::Status ClientService::Revoke(const base::Context& ctx, std::string_view token) {
  return ferrowick::Revoke(client_, ctx, token);
}

base::Result<SetupGrant> ClientService::PostSetupGrant(const base::Context& ctx, std::string_view token,
                                                       const JSONValue& body) {
  return ferrowick::PostSetupGrant(client_, ctx, token, body);
}

base::Result<WorkspaceReview> ClientService::StartWorkspace(const base::Context& ctx, std::string_view token,
                                                            const WorkspaceSubmission& sub) {
  return ferrowick::StartWorkspace(client_, ctx, token, sub);
}

base::Result<WorkspaceReview> ClientService::GetWorkspace(const base::Context& ctx, std::string_view token,
                                                          std::string_view reviewID) {
  return ferrowick::GetWorkspace(client_, ctx, token, reviewID);
}

base::Result<WorkspaceReview> ClientService::GetWorkspaceResults(const base::Context& ctx, std::string_view token,
                                                                 std::string_view reviewID) {
  return ferrowick::GetWorkspaceResults(client_, ctx, token, reviewID);
}

base::Status ClientService::ReportWorkspaceLead(const base::Context& ctx, std::string_view token,
                                                std::string_view reviewID, std::string_view leadID,
                                                std::string_view status, std::string_view reason,
                                                std::optional<bool> agrees) {
  // agrees is passed on as an optional, because unwrapping it would merge an absent answer with
  // false.
  return ferrowick::ReportWorkspaceLead(client_, ctx, token, reviewID, leadID, status, reason, agrees);
}

// Declared by ActivationReporter and not by Service, so a holder of the pointer from NewService
// reaches it by a dynamic_cast.
base::Status ClientService::ReportActivation(const base::Context& ctx, std::string_view token,
                                             const ActivationEvent& event) {
  return ferrowick::ReportActivation(client_, ctx, token, event);
}

base::Result<WorkspaceTree> ClientService::UploadWorkspaceIncremental(
    const base::Context& ctx, std::string_view token, std::string_view repository,
    const std::vector<sourcesnapshot::Entry>& entries, const WorkspaceBlobs& blobs,
    const WorkspaceTree* previous, const WorkspaceUploadProgress& progress) {
  // A null previous is passed on as it is; the pointer is only borrowed here.
  return ferrowick::UploadWorkspaceIncremental(client_, ctx, token, repository, entries, blobs, previous, progress);
}

std::shared_ptr<Service> NewService(const std::string& apiURL) {
  return std::make_shared<ClientService>(NewClientWithBaseURL(apiURL));
}

}  // namespace velmor::ferrowick
