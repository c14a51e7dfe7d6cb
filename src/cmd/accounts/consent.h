// Upload consent: the record shown to a person before hooks are installed
// and source is uploaded for a profile, its terminal text, whether a local
// browser can be used, the terminal prompt that takes only "yes", and the
// browser flow in which the service shows the consent page and hands the
// decision back through a one-time loopback callback.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"
#include "ferrowick/accounts.h"
#include "ferrowick/service.h"

namespace velmor::watch {
struct Config;
}

namespace velmor::cmd {

struct setupRepository {
  std::string MainCheckout;
  std::string Checkout;
  bool AlreadyGranted = false;
};

struct setupConsent {
  // Where the service's answer on activation reporting is written; owned
  // by the caller, may be null.
  bool* ActivationReporting = nullptr;
  std::string Profile;
  std::string API;
  bool AllRepositories = false;
  std::vector<setupRepository> Repositories;
  std::vector<std::string> Agents;
  std::string Nonce;

  // The consent as a person reads it in the terminal.
  void print(std::ostream& w) const;
};

// The body of the setup-grant request: the consent's members, then the
// callback, the PKCE challenge and activationReporting (always true).
struct setupGrantRequest {
  setupConsent Consent;
  std::string Callback;
  std::string CodeChallenge;
  bool ActivationReporting = true;

  // Writes through the consent's ActivationReporting, when it has one.
  void SetActivationReporting(bool on) const;
};

// "could not open setup in a browser": callers fall back to the terminal.
const base::Error& errBrowserSetupUnavailable();

// The main checkout of each path and whether cfg already allows it, in the
// order of the paths; the first error ends it.
base::Result<std::vector<setupRepository>> setupRepositories(const base::Context& ctx, const base::Environment& env,
                                                             const std::vector<std::string>& checkouts,
                                                             const watch::Config& cfg);

// Whether a local browser can be used: never over SSH; on Linux only with
// a display.
bool setupDesktop(std::string_view os, const std::function<std::string(std::string_view)>& lookup);

// Consent only when the line read from fd (standard input's descriptor)
// holds exactly the word "yes" and the context is still live; every
// problem counts as no. Reads nothing past the line, and nothing once the
// context has ended.
bool terminalSetupConsent(const base::Context& ctx, int fd);

struct hostedConsentResult {
  bool approved = false;
  std::optional<ferrowick::TokenResponse> token;
};

using browserOpener = std::function<base::Status(const base::Context&, std::string_view url)>;

// The browser flow. clock times its 300 s wait (null: the system clock).
base::Result<hostedConsentResult> hostedSetupConsent(const base::Context& ctx, const std::string& token,
                                                     ferrowick::Service& client, std::ostream& w,
                                                     const browserOpener& open, const setupConsent& consent,
                                                     application::Clock* clock = nullptr);

// The completion page shown after a decision.
std::string setupCompletePage(const setupConsent& consent, bool approved);

}  // namespace velmor::cmd
