// Obtaining, checking and giving up a login: the device-code flow, password
// login, the browser login page and its code exchange, revocation and the
// account description.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

// Body of the device-code request.
struct LoginOptions {
  bool ReviewUploads = false;  // always sent
  std::string Name;
  bool CI = false;
  std::string Team;
};

// Answer of the device-code request.
struct DeviceLogin {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds
};

// Body of password login; Email is always sent equal to EmailAddress.
struct PasswordLoginOptions {
  std::string EmailAddress;
  std::string Email;
  std::string Password;
  std::string Name;
  bool CI = false;
  std::string Team;
};

// Inputs of BrowserLoginURL; never sent as JSON.
struct BrowserLoginOptions {
  std::string RedirectURI;
  std::string State;
  std::string CodeChallenge;
  std::string Name;
  bool CI = false;
  std::string Team;
};

// The answer of every call that yields a login.
struct TokenResponse {
  std::string Scope;
  std::string Token;
  std::string ClientID;
  std::string ExpiresAt;  // RFC 3339 or empty
  std::string RegistryNamespace;
  std::string Namespace;
  std::string Team;

  bool operator==(const TokenResponse&) const = default;
};

struct Team {
  std::string ID;
  std::string Name;
  std::string Slug;
};

struct Subscription {
  std::string Name;
  std::string Plan;
  std::string Status;
};

// The account description; every member may be absent.
struct WhoamiResponse {
  std::string Type;
  bool IsCI = false;
  std::vector<std::string> Scopes;
  std::string ID;
  std::string Name;
  std::string Email;
  std::string EmailAddress;
  std::string RegistryNamespace;
  std::string Namespace;
  ferrowick::Team Team;
  std::vector<ferrowick::Team> Teams;
  ferrowick::Team Organization;
  ferrowick::Subscription Subscription;
};

// POST /v1/auth/device/code, without a bearer token.
base::Result<DeviceLogin> BeginLogin(const Client& c, const base::Context& ctx, const LoginOptions& opts);

// POST /v1/auth/login, without a bearer token; Email is set to EmailAddress.
base::Result<TokenResponse> LoginWithPassword(const Client& c, const base::Context& ctx,
                                              PasswordLoginOptions opts);

// The service's browser login page for a loopback callback; no request.
base::Result<std::string> BrowserLoginURL(const Client& c, const BrowserLoginOptions& opts);

// POST /v1/auth/cli/exchange {code, code_verifier, redirect_uri}, without a
// bearer token.
base::Result<TokenResponse> ExchangeCode(const Client& c, const base::Context& ctx, std::string_view code,
                                         std::string_view codeVerifier, std::string_view redirectURI);

// POST /v1/auth/device/token {device_code}, without a bearer token.
base::Result<TokenResponse> PollToken(const Client& c, const base::Context& ctx, std::string_view deviceCode);

// POST /v1/auth/revoke {token}, authenticated by that token.
base::Status Revoke(const Client& c, const base::Context& ctx, std::string_view token);

// GET /v1/auth/whoami; a 401 is ErrNotLoggedIn.
base::Result<WhoamiResponse> Whoami(const Client& c, const base::Context& ctx, std::string_view token);

// How often to poll a device login: its interval when positive (at most
// an hour), else 5 s.
std::chrono::seconds PollInterval(int64_t interval);

}  // namespace velmor::ferrowick
