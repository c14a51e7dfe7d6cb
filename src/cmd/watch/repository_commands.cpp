/*
 * Builds the add, rm and uninstall subcommands and carries out the first two on a profile's watch
 * state. Both handlers resolve the settled profile, locate its state from the API URL and profile
 * name, then take the given directories one after another. For each they write the selection first
 * and the registration second. An error ends the command at once, so directories handled before it
 * keep their change. Uninstall goes through setup instead.
 */
#include "cmd/watch/repository_commands.h"

#include <fmt/format.h>

#include "base/shell_word.h"
#include "cmd/settled.h"
#include "cmd/watch/prepare_watch.h"
#include "cmd/watch/setup.h"
#include "git/root.h"
#include "paths/paths.h"
#include "watch/registry.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace repository_commands {

base::Status runAdd(cli::Command& cmd, const cli::Args& dirs) {
  // Preparation comes first, so when it fails no directory has been selected or registered by the
  // loop below.
  VELMOR_TRY(prepareWatch(cmd, dirs));
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  const base::Context& ctx = cmd.Context();
  for (const std::string& dir : dirs) {
    // Unlike in rm, a directory for which Git gives no root ends the command, since there is
    // nothing to register.
    VELMOR_ASSIGN(std::string root, git::Root(ctx, env, dir));
    // The final false is the reverse of what runRm passes, so adding a repository again undoes its
    // earlier removal.
    VELMOR_TRY(watch::SetRepositorySelection(ctx, env, where.state, root, false));
    VELMOR_TRY(watch::RegisterRepository(ctx, env, where.state, root, watch::kSourceExplicit, true, base::Time{}));
    cmd.OutOrStdout() << fmt::format("Added {} and enabled its linked worktrees.\n", root);
  }
  // Nothing is uploaded until a watcher of the profile runs: the user is
  // told the command that starts one.
  if (!watch::runningWatch(where.state).running) {
    // Both values are quoted as shell words because the user is meant to paste this line into a
    // shell.
    cmd.OutOrStdout() << fmt::format("Uploads begin once the watcher runs; start it with: velmor --api-url {} "
                                     "--profile {} watch managed\n",
                                     base::ShellWord(settled->apiURL), base::ShellWord(settled->profile));
  }
  return base::Ok();
}

base::Status runRm(cli::Command& cmd, const cli::Args& dirs) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  const base::Context& ctx = cmd.Context();
  for (const std::string& dir : dirs) {
    // A checkout deleted or no longer in Git is still taken out, by the
    // path it was known by.
    std::string path;
    if (auto root = git::Root(ctx, env, dir)) {
      path = std::move(*root);
    } else {
      VELMOR_ASSIGN(path, paths::Absolute(dir));
    }
    VELMOR_TRY(watch::SetRepositorySelection(ctx, env, where.state, path, true));
    // The selection is already changed at this point; if this call fails, it stays changed and
    // running rm again repeats both steps.
    VELMOR_TRY(watch::RemoveRepository(where.state, path));
    cmd.OutOrStdout() << fmt::format(
        "Removed {} and its linked worktrees. Use watch add to enable the repository again.\n", path);
  }
  return base::Ok();
}

}  // namespace repository_commands

std::unique_ptr<cli::Command> newWatchAddCommand() {
  auto cmd = std::make_unique<cli::Command>("add <directories...>",
                                            "Add a repository; use --control to target a running watcher");
  cmd->args = cli::MinimumNArgs(1);
  addWatchSetupFlags(*cmd);
  cmd->run = repository_commands::runAdd;
  return cmd;
}

std::unique_ptr<cli::Command> newWatchRmCommand() {
  auto cmd = std::make_unique<cli::Command>("rm <directories...>", "Stop watching a repository and all its worktrees");
  cmd->args = cli::MinimumNArgs(1);
  // No setup flags are added here because runRm, unlike runAdd, never calls prepareWatch.
  cmd->run = repository_commands::runRm;
  return cmd;
}

std::unique_ptr<cli::Command> newWatchUninstallCommand() {
  auto cmd = std::make_unique<cli::Command>("uninstall", "Remove coding-agent hooks and revoke upload approval");
  cmd->args = cli::NoArgs;
  // Without --agent, setup removes the handlers of every agent.
  cmd->run = [](cli::Command& c, const cli::Args&) { return runSetup(c, {"--uninstall=true"}, {}); };
  return cmd;
}

}  // namespace velmor::cmd
