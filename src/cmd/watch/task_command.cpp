// watch task: keeps the user's original request, read from standard
// input, for the agent session that restarts after setup. Nothing is
// uploaded.
#include <chrono>
#include <istream>
#include <ostream>

#include "cmd/settled.h"
#include "cmd/standard_input.h"
#include "cmd/watch/watch.h"
#include "paths/paths.h"
#include "watch/config.h"
#include "watch/registry.h"
#include "watch/task_handoff.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace task_command {
namespace {

// Filled by the flag parser through the pointers given to StringVar; repo is the text as typed,
// before it is made absolute and its links are resolved.
struct taskFlags {
  std::string repo;
  std::string session;
};

base::Status runTask(cli::Command& cmd, const taskFlags& flags) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  watch::Config cfg;
  VELMOR_TRY(watch::readWatchConfig(env, settled->apiURL, settled->profile, cfg));
  VELMOR_ASSIGN(std::string absolute, paths::Absolute(flags.repo));
  VELMOR_ASSIGN(std::string repo, paths::ResolveLinks(absolute));
  // The stored config must name the same API and profile as the settled values and carry a consent
  // time. The repository is tested by its resolved path, and one listed as removed is refused even
  // if Allowed accepts it.
  if (flags.repo.empty() || cfg.API != settled->apiURL || cfg.Profile != settled->profile ||
      cfg.ConsentedAt.IsZero() || !watch::Allowed(cmd.Context(), env, repo, cfg) ||
      watch::RepositoryRemoved(cmd.Context(), env, where.state, repo)) {
    return base::Fail("task repository is not approved for this profile");
  }
  // Input is read only once the repository has passed, so a refused one fails without consuming
  // stdin. The bound is one byte above kTaskInputBytes.
  VELMOR_ASSIGN(std::string request, readBoundedInput(cmd.InOrStdin(), watch::kTaskInputBytes + 1));
  base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
  // A clock supplied through the app's dependencies replaces the system time, which lets a caller
  // fix the time that is saved.
  if (auto clock = settled->app.Dependencies().Clock) now = base::Time::FromSys(clock->Now());
  VELMOR_TRY(watch::SaveTaskHandoff(where.state, repo, flags.session, request, now));
  cmd.OutOrStdout() << "Original task saved locally for the next editing turn; nothing uploaded.\n";
  return base::Ok();
}

}  // namespace
}  // namespace task_command

std::unique_ptr<cli::Command> newWatchTaskCommand() {
  auto cmd = std::make_unique<cli::Command>("task", "Preserve the original task across a coding-agent restart (stdin)");
  cmd->args = cli::NoArgs;
  auto flags = std::make_shared<task_command::taskFlags>();
  cmd->Flags().StringVar(&flags->repo, "repo", "", "", "approved repository root");
  cmd->Flags().StringVar(&flags->session, "session", "", "", "owning coding-agent session");
  // The lambda shares ownership of the flags, because the parser holds raw pointers into them
  // after this function has returned.
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return task_command::runTask(c, *flags); };
  return cmd;
}

}  // namespace velmor::cmd
