// Notices, setup grants (upload consent and managed review tasks),
// installation reports, diagnostic reports and the namespace-signing root
// of the stand-in service.
//
// By default: no notices; setup grants turn activation reporting on (in
// version 2); managed setup polls answer "approved" for the default
// account at once; the signing root is a fixed key that signs nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmor::standin {

class StandIn;

// The answer of GET /v1/cli/notices, as JSON text (any text, so tests can
// send malformed answers too).
void SetNoticesAnswer(StandIn& s, std::string body);

// What setup grants answer about activation reporting.
void SetActivationReporting(StandIn& s, bool on, int version);

enum class ManagedSetupOutcome { kApproved, kCancelled };

// How the managed setup grants created from now on resolve.
struct ManagedSetupFlow {
  // Polls answered with the state "pending" before the outcome.
  int PendingPolls = 0;
  ManagedSetupOutcome Outcome = ManagedSetupOutcome::kApproved;
  // The approving account; empty for the default one.
  std::string AccountID;
  bool Anonymous = false;
  // portable_state of the approved answer; nullopt leaves it out.
  std::optional<bool> PortableState;
  // Polls stay "pending" until a browser decides on the page
  // (/cli/setup/decide?request=...&decision=allow|cancel); the decision
  // replaces Outcome.
  bool AwaitBrowser = false;
  // The page address the grant answers in place of
  // "<origin>/cli/setup#request=<request>"; "{origin}" and "{request}" in
  // it are replaced.
  std::string PageURL;
  // Changes the approved answer before it is sent, for answers no
  // well-behaved service gives.
  std::function<void(base::JSON&)> EditApproved;
};
void SetManagedSetupFlow(StandIn& s, ManagedSetupFlow f);

// What the upload-consent approval page (/cli/setup) decides: "allow" or
// "cancel" (or anything else, for tests of the program's checks), with an
// authorization code for the account when WithCode is set.
struct ConsentDecision {
  std::string Decision = "allow";
  bool WithCode = false;
  std::string AccountID;
};
void SetConsentDecision(StandIn& s, ConsentDecision d);

// The signing root that GET /v1/registry/sign/root answers.
void SetSigningRoot(StandIn& s, std::string keyID, std::string publicKeyBase64);

// The largest diagnostic report accepted; larger ones get 413.
inline constexpr size_t kMaxDoctorReportBytes = 4u << 20;

void RegisterSetupRoutes(StandIn& s);

}  // namespace velmor::standin
