// Reports about an installation: agent-hook activation events and the
// observed state of managed review tasks. Neither reads the answer body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

// Body of the managed status report; every member is always sent.
struct ManagedStatus {
  std::string InstallationID;
  std::string Repository;
  std::string Task;
  std::string Agent;
  std::string Release;
  int64_t Protocol = 0;
  std::string Policy;
  std::string State;
  int64_t Sequence = 0;
  bool Paused = false;
  bool HookActivated = false;
};

// Body of an activation report; the writers of the events fill it.
struct ActivationEvent {
  std::string Stage;
  std::string ReviewID;
  std::string AttemptID;
  std::string InstallationID;
  std::string Repository;
  std::string Agent;
  std::string Client;
  std::string OS;
  std::string Architecture;
  std::string CLIVersion;
  std::string SkillRevision;
  std::string OccurredAt;  // RFC 3339
};

// POST /v3/installations/observe with the token.
base::Status ReportManagedStatus(const Client& c, const base::Context& ctx, std::string_view token,
                                 const ManagedStatus& status);

// POST /v2/installations/activate with the token.
base::Status ReportActivation(const Client& c, const base::Context& ctx, std::string_view token,
                              const ActivationEvent& event);

}  // namespace velmor::ferrowick
