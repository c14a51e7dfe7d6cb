// The local readiness report an agent may ask for before `prepare`: the
// saved upload consents of a checkout and, for each, whether the agent's
// hooks, the Codex reviewer policy or Claude's review-command permissions
// are in place. It reads local files only, never asks the service and
// creates no task; the one thing it writes is a decline the user asked to
// record.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace velmor::managed {

struct PreflightRequest {
  // The effective service and profile of the command.
  std::string api;
  std::string profile;
  // "codex" or "claude".
  std::string agent;
  std::string repo = ".";
  // Records the decline of the reviewer policy (Codex) or the
  // review-command permissions (Claude) for this saved account.
  std::string decline_account;
};

// The report, members in the output's order, or the error that fails the
// command. Problems inside the settings inspections are reported in the
// report, never as the error.
base::Result<base::JSON> Preflight(const base::Context& ctx, const base::Environment& env,
                                   const PreflightRequest& request);

}  // namespace velmor::managed
