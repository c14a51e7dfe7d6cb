/*
 * Assembles the watch command tree. newForegroundWatchCommand builds the node itself, with its
 * session run, its persistent hooks and the codex-policy child. newWatchCommand starts from that
 * node and hangs the setup flags and the other subcommands on it, so a change to the hooks reaches
 * the children that do not set their own. The environment is copied into the closures that run
 * later.
 */
#include "cmd/watch/watch.h"

#include "cmd/watch/add_control.h"
#include "cmd/watch/agent_hook.h"
#include "cmd/watch/diagnose.h"
#include "cmd/watch/feedback_commands.h"
#include "cmd/watch/managed_command.h"
#include "cmd/watch/repository_commands.h"
#include "cmd/watch/session_watch.h"
#include "cmd/watch/setup.h"
#include "cmd/watch/status.h"
#include "cmd/watch/supervise_command.h"
#include "cmd/watch/watch_codex_policy.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newForegroundWatchCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("watch [directory]",
                                            "Watch recursively and review settled changes until stopped");
  cmd->long_ =
      "Watch recursively and review settled changes until stopped.\n\n"
      "Reads the nearest .velmor.env in the watched directory or its parents. Supported keys: VELMOR_API_URL, "
      "VELMOR_CONFIG_DIR, VELMOR_TOKEN, VELMOR_PROFILE.\n"
      "Precedence: explicit flags, directory settings, inherited environment, saved defaults. Values are literal "
      "KEY=value assignments; no shell or direnv is executed. An empty VELMOR_TOKEN clears an inherited token.";
  cmd->args = cli::MaximumNArgs(1);
  cmd->Flags().Bool("config-stdin", "", false, "read watch configuration from stdin");
  (void)cmd->Flags().MarkHidden("config-stdin");  // the flag was just defined
  // watch itself settles nothing; its children get the root's pre-run.
  // Nothing runs after any of them: the hook's standard output carries
  // its decision alone.
  cmd->persistent_pre_run = [](cli::Command& c, const cli::Args& args) -> base::Status {
    // Depth tells the two cases apart: for watch the parent is the root, which has no parent, so
    // nothing runs. For watch task the parent is watch and the grandparent is the root, so control
    // goes on to the root's hook.
    if (c.Parent() == nullptr || c.Parent()->Parent() == nullptr) return base::Ok();
    cli::Command& root = c.Root();
    if (!root.persistent_pre_run) return base::Ok();
    // The root's hook gets the child as its command, not the root, so it works with the command
    // that was really invoked.
    return root.persistent_pre_run(c, args);
  };
  cmd->persistent_post_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->run = [env](cli::Command& c, const cli::Args& args) { return runSessionWatch(c, args, env); };
  cmd->AddCommand(newWatchCodexPolicyCommand(env));
  return cmd;
}

std::unique_ptr<cli::Command> newWatchCommand(const base::Environment& env) {
  auto cmd = newForegroundWatchCommand(env);
  addWatchSetupFlags(*cmd);
  // AddCommand hands back the command it was given, so the control can be attached to the add
  // command once it is in the tree.
  attachWatchAddControl(cmd->AddCommand(newWatchAddCommand()));
  cmd->AddCommand(newWatchRmCommand());
  cmd->AddCommand(newWatchUninstallCommand());
  addWatchLifecycleCommands(*cmd);
  cmd->AddCommand(newWatchSuperviseCommand());
  cmd->AddCommand(newWatchManagedCommand());
  cmd->AddCommand(newWatchHookCommand());
  cmd->AddCommand(newAgentWatchHookCommand(env));
  cmd->AddCommand(newWatchDiagnoseCommand(env));
  cmd->AddCommand(newWatchHypothesesCommand());
  cmd->AddCommand(newWatchRespondCommand());
  cmd->AddCommand(newWatchFindingsCommand(env));
  cmd->AddCommand(newWatchResultsCommand(env));
  cmd->AddCommand(newWatchNoticeAckCommand());
  cmd->AddCommand(newWatchTaskCommand());
  return cmd;
}

}  // namespace velmor::cmd
