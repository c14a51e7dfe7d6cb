/*
 * Builds the `reset` command around one plan: discovery fills it, the kept installer hooks join
 * it, the cleanup works on it unless the run is dry, and the verdict on completeness is taken from
 * it last. That verdict shapes both the printed result and the exit. Text mode prints what was
 * discovered before the cleanup starts; JSON mode prints a single document at the end.
 */
#include "cmd/onboard/onboard_reset.h"

#include "base/stream_write.h"
#include "cmd/settled.h"
#include "onboardreset/discover.h"
#include "onboardreset/kept_handlers.h"
#include "onboardreset/run.h"
#include "onboardreset/run_output.h"
#include "paths/paths.h"

namespace velmor::cmd {

namespace onboard_reset_cpp {

struct resetFlags {
  bool dryRun = false;
  bool json = false;
};

}  // namespace onboard_reset_cpp

std::unique_ptr<cli::Command> newOnboardResetCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "reset", "Remove Velmor integrations and revoke grants across discovered installations; keep logins");
  cmd->long_ =
      "Discover Codex and Claude installations, known repositories, and Velmor profiles. Remove Velmor hooks, "
      "recognized instructions and reviewer policy; revoke upload, portable, and update grants. Preserve login "
      "credentials and unrelated settings. Unknown or inaccessible state is reported as incomplete. Running agents "
      "may need a restart to unload cached settings. This does not delete data already uploaded to a service.";
  // Shared with the run lambda, which is called after this function has returned; the parser
  // writes through the raw pointers taken below.
  auto flags = std::make_shared<onboard_reset_cpp::resetFlags>();
  cmd->Flags().BoolVar(&flags->dryRun, "dry-run", "", false,
                       "show discovered installations and planned cleanup without changing files");
  cmd->Flags().BoolVar(&flags->json, "json", "", false, "print discovery and cleanup results as JSON");
  cmd->args = cli::NoArgs;
  cmd->run = [flags](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    VELMOR_ASSIGN(std::string home, paths::HomeDir(settled->env));
    onboardreset::Plan plan = onboardreset::DiscoverReset(home, settled->env, onboardreset::StopWatcher);
    onboardreset::AddKeptInstallerHooks(plan);
    plan.dry_run = flags->dryRun;
    // A failed write returns here, before RunReset has changed anything.
    if (!flags->json) VELMOR_TRY(base::WriteAll(c.OutOrStdout(), onboardreset::DiscoveryText(plan)));
    if (!flags->dryRun) onboardreset::RunReset(c.Context(), plan);
    // Judged after the cleanup so that its errors count; a dry run is judged on discovery alone
    // and can fail too.
    plan.complete = !onboardreset::Incomplete(plan);
    VELMOR_TRY(base::WriteAll(c.OutOrStdout(),
                              flags->json ? onboardreset::PlanJSON(plan) : onboardreset::ResultText(plan)));
    // Comes after the report, so the caller has the details when the exit is an error.
    if (!plan.complete) return base::Fail("reset incomplete; see reported cleanup errors");
    return base::Ok();
  };
  return cmd;
}

}  // namespace velmor::cmd
