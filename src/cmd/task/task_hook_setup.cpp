/*
 * Applies the user's word on the hook adapter under the saved consent: a decline is recorded and
 * ends the command, an allow installs the hooks and clears an earlier decline, and no flag only
 * reports.
 */
#include "cmd/task/task_hook_setup.h"

#include <optional>
#include <sstream>

#include "cmd/hooks/hooks.h"
#include "managed/consent.h"
#include "managed/hook_adapter.h"

namespace velmor::cmd {

base::Status runHookSetup(taskSession& s, const taskOptions& opts) {
  VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence,
                managed::SavedConsentEvidence(s.store.root, s.task));
  if (!evidence) return base::Fail("current upload consent required");
  const base::Environment& env = s.settled->env;
  managed::TaskResult r;
  r.authenticated = true;
  r.upload_approved = true;
  if (opts.decline) {
    VELMOR_TRY(managed::RecordHookSetupDecline(s.store.root, *evidence, s.task, env));
    r.state = "hook_setup_declined";
    return s.print(std::move(r));
  }
  if (opts.allow) {
    // The installation checks the task's account against the stored task:
    // an account this command just bound must be stored first.
    VELMOR_TRY(s.store.Save(s.task));
    std::ostringstream discarded;
    // Only a Claude installation is given the task's handle; other agents get an empty one. The
    // installer's own output is dropped, leaving the task result as what this command prints.
    VELMOR_TRY(installAdapterHooks(s.cmd.Context(), *s.settled, s.task.agent,
                                   s.task.agent == "claude" ? s.task.handle : std::string(), discarded));
    VELMOR_TRY(managed::ClearHookSetupDecline(s.store.root, *evidence, s.task, env));
    // Fresh hooks have not yet reached the task; managedHook sets the flag again on the next event
    // it accepts.
    s.task.hook_activated = false;
    VELMOR_TRY(s.store.Save(s.task));
  }
  r.state = "hook_setup_checked";
  return s.print(std::move(r));
}

}  // namespace velmor::cmd
