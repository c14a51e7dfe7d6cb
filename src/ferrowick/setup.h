// Setup grants: the browser approval of source uploads and of managed
// review tasks, and the poll that collects a managed task's approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

struct ManagedSetupRepository {
  std::string MainCheckout;
  std::string Checkout;
  bool AlreadyGranted = false;
};

// Body of a managed setup grant.
struct ManagedSetupRequest {
  bool Resumable = false;
  bool AnonymousAllowed = false;
  bool PortableState = false;
  std::string Request;        // the caller's request identifier
  std::string CodeChallenge;  // PKCE challenge of the caller's verifier
  std::string Callback;
  std::string Profile;
  std::string API;
  bool AllRepositories = false;
  std::vector<ManagedSetupRepository> Repositories;
  std::vector<std::string> Agents;
};

struct ManagedSetupResponse {
  std::string URL;
  int64_t ExpiresIn = 0;  // seconds
};

// Answer of the managed setup poll: a login plus the approval's outcome.
struct ManagedSetupResult {
  std::string Scope;
  std::string Token;
  std::string ClientID;
  std::string ExpiresAt;
  std::string RegistryNamespace;
  std::string Namespace;
  std::string Team;
  bool Anonymous = false;
  std::string State;
  std::string AccountID;
  // Absent (or null) is kept apart from false.
  std::optional<bool> PortableState;
};

// What the service answered to a setup grant.
struct SetupGrant {
  std::string URL;
  // The service wants activation reports in the version this program
  // writes.
  bool ActivationReporting = false;
};

// POST /v1/setup/grants for a managed review task.
base::Result<ManagedSetupResponse> CreateManagedSetup(const Client& c, const base::Context& ctx,
                                                      std::string_view token, const ManagedSetupRequest& req);

// POST /v1/setup/grants/poll {request, codeVerifier}, without a token.
base::Result<ManagedSetupResult> PollManagedSetup(const Client& c, const base::Context& ctx,
                                                  std::string_view request, std::string_view codeVerifier);

}  // namespace velmor::ferrowick
