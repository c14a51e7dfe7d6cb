/*
 * Installs or declines the reviewer policy of a Codex task, or merely prints how to verify it when
 * neither flag is given. Both flags need saved consent evidence, from which the present
 * configuration is inspected first. The inspected policy then identifies the decline record, which
 * a decline writes and an install clears.
 */
#include "cmd/task/task_codex_policy.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "managed/codex_policy.h"
#include "managed/consent.h"
#include "managed/result.h"

namespace velmor::cmd {
namespace task_codex_policy {

constexpr std::string_view kCheckedAction =
    "Policy file validation does not verify activation. Reload Codex or start a fresh chat, then verify the reviewer "
    "receives the policy; managed organization policy may override it.";
constexpr std::string_view kDeclinedAction =
    "The scoped settings change was declined. Preserve Codex settings and existing upload consent; do not repeat "
    "this unchanged proposal. Host approval remains separate.";

managed::TaskResult result(std::string state, std::string_view action) {
  managed::TaskResult r;
  r.state = std::move(state);
  r.action = std::string(action);
  r.authenticated = true;
  r.upload_approved = true;
  return r;
}

}  // namespace task_codex_policy

base::Status runCodexPolicy(taskSession& s, const taskOptions& opts) {
  namespace tcp = task_codex_policy;
  if (s.task.agent != "codex") return base::Fail("reviewer policy requires a Codex task");
  // Only a change needs the evidence and the inspection; a plain check skips both and goes
  // straight to the printed advice.
  if (opts.allow || opts.decline) {
    VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence,
                  managed::SavedConsentEvidence(s.store.root, s.task));
    if (!evidence) return base::Fail("current upload consent required");
    const base::Environment& env = s.settled->env;
    VELMOR_ASSIGN(managed::CodexConfigInspection inspected, managed::InspectCodexReviewPolicy(env, *evidence));
    if (opts.decline) {
      // A policy already in place is not recorded as declined: the result is the checked state
      // with an empty action, and the configuration stays as it is.
      if (inspected.policy.state == "configured") return s.print(tcp::result("codex_policy_checked", ""));
      VELMOR_TRY(managed::DeclineCodexReviewPolicy(s.store.root, &inspected.policy));
      return s.print(tcp::result("codex_policy_declined", tcp::kDeclinedAction));
    }
    VELMOR_TRY(managed::InstallCodexReviewPolicy(s.cmd.Context(), env, *evidence));
    // The path comes from the policy inspected before the install, so it names the record of the
    // proposal the user has now accepted. Removal follows the install so that a failure there
    // keeps the earlier decline; a record that does not exist is no error.
    const std::string record = managed::CodexReviewPolicyDecisionPath(s.store.root, inspected.policy);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::Errno("remove", record, errno));
    }
  }
  return s.print(tcp::result("codex_policy_checked", tcp::kCheckedAction));
}

}  // namespace velmor::cmd
