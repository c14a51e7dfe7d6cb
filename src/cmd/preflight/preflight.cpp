/*
 * Builds the `preflight` command: flags fill a request, the run adds the settled API address and
 * profile, and managed::Preflight's report is printed as one line of JSON. An error there returns
 * before any output.
 */
#include "cmd/preflight/preflight.h"

#include "base/json.h"
#include "base/stream_write.h"
#include "cmd/settled.h"
#include "managed/preflight.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newPreflightCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>(
      "preflight", "Inspect review readiness locally or explicitly record a policy decline");
  auto request = std::make_shared<managed::PreflightRequest>();
  auto& f = cmd->Flags();
  // Decided when the command is built: a non-empty CLAUDECODE makes claude the default, and
  // --agent overrides it.
  const bool claude = !env.Get("CLAUDECODE").empty();
  f.StringVar(&request->repo, "repo", "", ".", "repository to inspect");
  f.StringVar(&request->agent, "agent", "", claude ? "claude" : "codex", "coding agent: codex or claude");
  f.StringVar(&request->decline_account, "decline-policy", "", "",
              "record an explicit local reviewer-policy decline for this saved account");
  cmd->args = cli::NoArgs;
  cmd->run = [request](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    // A copy, so the request shared with the flags keeps just what the user gave.
    managed::PreflightRequest r = *request;
    r.api = settled->apiURL;
    r.profile = settled->profile;
    VELMOR_ASSIGN(base::JSON report, managed::Preflight(c.Context(), settled->env, r));
    return base::WriteAll(c.OutOrStdout(), base::Write(report, {.newline = true}));
  };
  return cmd;
}

}  // namespace velmor::cmd
