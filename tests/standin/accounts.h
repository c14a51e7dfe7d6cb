// Accounts of the stand-in service: the device-code flow, password login,
// the browser login page with its PKCE code exchange, revocation and the
// account description.
//
// A fresh stand-in knows one account (velmor-standin adds a second one,
// teams@standin.test, in three teams), so that `velmor login` and
// `velmor whoami` work against `velmor-standin` without any set-up:
//   e-mail kDefaultEmail, password kDefaultPassword, and the long-lived
//   token kDefaultToken (for `login --token-stdin`).
// Device codes are approved on their first poll (or when the browser opens
// their /cli/authorize page) and the browser login page
// approves at once; tests change that with SetDeviceFlow and
// SetBrowserLogin. Every login hands out a new token; revoking it ends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmor::standin {

class StandIn;

inline constexpr const char* kDefaultEmail = "developer@standin.test";
inline constexpr const char* kDefaultPassword = "standin-password";
inline constexpr const char* kDefaultToken = "standin-default-token";

struct StandInTeam {
  std::string ID;
  std::string Name;
  std::string Slug;
};

struct Account {
  std::string ID;
  std::string Email;
  std::string Password;  // empty: no password login
  std::string Name;
  std::string Type = "user";
  std::vector<std::string> Scopes{"cli"};
  std::string RegistryNamespace;
  std::string Namespace;
  std::optional<StandInTeam> Team;
  // The projects whoami lists; empty lists Team alone (or nothing).
  std::vector<StandInTeam> Teams;
  // A token that is valid from the start; empty for none.
  std::string Token;
};

enum class LoginOutcome { kApproved, kDenied, kExpired };

// How the device codes issued from now on behave.
struct DeviceFlow {
  // Polls answered "authorization_pending" before the outcome.
  int PendingPolls = 0;
  LoginOutcome Outcome = LoginOutcome::kApproved;
  // The account that approves; empty for the default account.
  std::string AccountID;
  // The interval and lifetime announced with each code.
  int64_t Interval = 1;
  int64_t ExpiresIn = 600;
  // Whether a code requested with review_uploads grants the scope
  // "reviews:upload" once approved.
  bool ConfirmUploads = true;
};

// How the browser login page answers from now on (kExpired counts as
// denied there).
struct BrowserLogin {
  LoginOutcome Outcome = LoginOutcome::kApproved;
  std::string AccountID;
};

// Adds an account (its ID must be new) and returns its ID.
std::string AddAccount(StandIn& s, Account a);
void SetDeviceFlow(StandIn& s, DeviceFlow f);
// Answers to whoami wait this long first, as a slow service would.
void SetWhoamiDelay(StandIn& s, std::chrono::milliseconds d);
void SetBrowserLogin(StandIn& s, BrowserLogin b);

// A single-use authorization code for the code exchange, bound to a PKCE
// S256 challenge and a redirect URI, approving for the account (empty:
// the default account). The browser login page and tests mint these.
std::string IssueAuthorizationCode(StandIn& s, std::string_view challenge, std::string_view redirectURI,
                                   std::string_view accountID = {});

// A new login for an account (empty: the default one) as the service
// answers it (scope, token, client_id, expires_at, ...); nullopt for an
// unknown account.
std::optional<base::JSON> IssueLogin(StandIn& s, std::string_view accountID, bool ci = false);

// A copy of an account (empty: the default one); nullopt when unknown.
std::optional<Account> FindAccount(StandIn& s, std::string_view accountID);

// The account ID of an active token, "" when the token is unknown or
// revoked.
std::string TokenAccount(StandIn& s, std::string_view token);

// Whether a bearer token may call an endpoint that also takes anonymous
// callers: none, an anonymous review token, or an active login.
bool TokenAcceptable(StandIn& s, std::string_view token);

void RegisterAccountRoutes(StandIn& s);

}  // namespace velmor::standin
