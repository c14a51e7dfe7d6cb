/*
 * Settles the permission rules of a Claude task in a fixed order: the agent, the user's deny
 * rules, the saved consent, then the flag. Consent evidence yields the path of the decision
 * record, which a decline writes and a successful install removes. With neither flag nothing is
 * installed or recorded and only the checked result is printed.
 */
#include "cmd/task/task_claude_permissions.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cmd/settled.h"
#include "managed/claude_permissions.h"
#include "managed/consent.h"
#include "managed/result.h"

namespace velmor::cmd {
namespace task_claude_permissions {
namespace {

managed::TaskResult approvedResult(std::string state) {
  managed::TaskResult r;
  r.state = std::move(state);
  r.authenticated = true;
  r.upload_approved = true;
  return r;
}

}  // namespace
}  // namespace task_claude_permissions

base::Status runClaudePermissions(taskSession& s, const taskOptions& opts) {
  namespace tcp = task_claude_permissions;
  if (s.task.agent != "claude") return base::Fail("Claude permission rules require a Claude task");
  const base::Environment& env = s.settled->env;
  // Deny rules are the user's word: nothing is recorded or installed
  // against them, whichever flag came.
  if (managed::InspectClaudePermissions(env, nullptr).state == "denied") {
    // A denial is an answer and not a failure: the command reports the state and returns the
    // status of printing it.
    return s.print(tcp::approvedResult("claude_permissions_denied"));
  }
  VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence,
                managed::SavedConsentEvidence(s.store.root, s.task));
  if (!evidence) return base::Fail("current upload consent required");
  VELMOR_ASSIGN(std::string decision, managed::ClaudePermissionDecisionPath(s.store, env, *evidence, s.task));

  // Tested before allow, so a decline wins if both flags are set.
  if (opts.decline) {
    VELMOR_TRY(managed::RecordClaudePermissionDecline(decision));
    return s.print(tcp::approvedResult("claude_permissions_declined"));
  }
  if (opts.allow) {
    VELMOR_TRY(managed::InstallClaudePermissions(s.store, env, &*evidence));
    // The old decline goes only after the install succeeded; a failed install returns above and
    // leaves it standing. ENOENT just means that no decline was recorded.
    if (::unlink(decision.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::Errno("remove", decision, errno));
    }
  }
  managed::TaskResult r = tcp::approvedResult("claude_permissions_checked");
  r.action =
      "Saved rules are not proof of active host permission. Use canonical velmor task commands, preserve host "
      "denials, and inspect task status before claiming that no review ran.";
  return s.print(std::move(r));
}

}  // namespace velmor::cmd
