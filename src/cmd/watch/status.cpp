/*
 * Carries out the two subcommands that report on one repository's upload approval and withdraw it.
 * Both resolve the directory argument to a worktree root through git, then find the consent file
 * and state directory that belong to the service URL and profile. For a status, inspectWatch
 * gathers everything into one record, which is printed as text or JSON. A revocation edits the
 * consent under the config write locks, writes it back with a new time, marks the repository as
 * removed and then waits for the watcher to go.
 */
#include "cmd/watch/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/anonymous_auth.h"
#include "cmd/settled.h"
#include "watch/config_lock.h"
#include "watch/runtime_idle.h"
#include "cmd/watch/setup.h"
#include "git/root.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace status_command {
namespace {

// Both commands accept at most one argument, so args[0] is the whole input, and none means the
// current directory.
std::string directoryArg(const cli::Args& args) { return args.empty() ? std::string(".") : args[0]; }

base::Status runStatus(cli::Command& cmd, const cli::Args& args, bool json) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  VELMOR_ASSIGN(std::string root, git::Root(cmd.Context(), settled->env, directoryArg(args)));
  application::App app = settled->app;
  VELMOR_ASSIGN(watchStatus status, inspectWatch(cmd.Context(), app, settled->env, settled->apiURL, settled->profile, root));
  std::ostream& out = cmd.OutOrStdout();
  if (json) {
    // The JSON already ends in a newline, so none is added.
    out << watchStatusJSON(status);
    return base::Ok();
  }
  // The subscripts on hooks_installed need a non-const status and would insert false for a missing
  // agent; inspectWatch has filled both keys.
  out << fmt::format(
      "Repository: {}\nService: {}\nUpload approved: {}\nPaused: {}\nWatcher running: {}\nRepository status: {}\n"
      "Codex hooks installed: {}\nClaude hooks installed: {}\nHook trust: check /hooks in Codex\nLog: {}\n",
      status.repository, status.api_url, status.approved, status.paused, status.running, status.repository_status,
      status.hooks_installed["codex"], status.hooks_installed["claude"], status.log);
  return base::Ok();
}

// Only ENOENT counts as gone. Any other failure, such as a denied permission, returns false, so
// the caller reports an error instead of dropping the entry.
bool gone(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

// The consent without the repository of root: its directories of the
// same repository (linked worktrees, other checkouts) and its identity.
// A listed directory that no longer exists goes too: whose checkout it
// was cannot be told any more, a checkout made there again must not find
// itself approved, and it must not stand in the way of the revocation.
base::Status withoutRepository(const base::Context& ctx, const base::Environment& env, const std::string& root,
                               watch::Config& cfg) {
  VELMOR_ASSIGN(std::string id, git::RepositoryIdentity(ctx, env, root));
  std::vector<std::string> kept;
  for (const std::string& dir : cfg.Directories) {
    if (dir == root) continue;
    auto other = git::RepositoryIdentity(ctx, env, dir);
    if (!other) {
      // Asked only after git failed. A directory that exists but has no identity ends the
      // revocation before anything is written.
      if (gone(dir)) continue;
      return base::Fail(base::Error::Wrap(other.error(), "find the repository of approved directory " + dir));
    }
    if (*other == id) continue;
    kept.push_back(dir);
  }
  // cfg changes only after the whole loop has succeeded, so a failure leaves it as it was read.
  cfg.Directories = std::move(kept);
  std::erase(cfg.RepositoryIDs, id);
  return base::Ok();
}

base::Status runRevoke(cli::Command& cmd, const cli::Args& args) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Context& ctx = cmd.Context();
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(std::string root, git::Root(ctx, env, directoryArg(args)));
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, settled->apiURL, settled->profile));
  // The locks stay in scope to the end of the function, so other writers that take them cannot
  // slip in between the read and the write of the consent.
  VELMOR_ASSIGN(watch::configWriteLock locks, watch::lockConfigWrites(ctx, consent.dir, where.state));
  watch::Config cfg;
  // Unlike in inspectWatch, a missing consent file is an error: there is no approval to withdraw.
  VELMOR_TRY(watch::Read(where.consent, cfg));
  if (cfg.AllRepositories) {
    return base::Fail("this legacy profile approved all repositories; use watch uninstall to revoke that approval");
  }
  VELMOR_TRY(withoutRepository(ctx, env, root, cfg));
  // A new consent time is what every watcher of the profile checks: each
  // stops on its own at its next beat.
  cfg.ConsentedAt = watch::watchClock().now().UTC();
  // Must come before the wait below, because the watcher stops on seeing the new time. If a later
  // step fails, the approval is already withdrawn on disk.
  VELMOR_TRY(watch::Write(where.consent, cfg));
  VELMOR_TRY(watch::SetRepositorySelection(ctx, env, where.state, root, true));
  VELMOR_TRY(watch::waitWatcherGone(ctx, where.state));
  cmd.OutOrStdout() << fmt::format(
      "Upload permission revoked for {} and its linked worktrees. The profile's watcher has stopped.\n", root);
  return base::Ok();
}

}  // namespace
}  // namespace status_command

base::Result<watchStatus> inspectWatch(const base::Context& ctx, application::App& app, const base::Environment& env,
                                       std::string_view api, std::string_view profile, const std::string& root) {
  // The status starts as not running and is replaced only by the idle check or the registry lookup
  // further down; a user's pause therefore reads "Not running".
  watchStatus s{.api_url = std::string(api), .profile = std::string(profile), .repository = root,
                .hook_trust = "user_managed", .repository_status = std::string(watch::kStatusNotRunning)};
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, api, profile));
  VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, api, profile));
  s.log = paths::Join({where.state, watch::kWatchLogFile});
  watch::Config cfg;
  // A profile that was never set up has no consent file; it gets an empty config and is reported
  // as not approved. Other read errors are passed on.
  if (auto st = watch::Read(where.consent, cfg); !st) {
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    cfg = watch::Config{};
  }
  VELMOR_ASSIGN(std::string token, watchStatusAuth(app, api, profile, consent.dir));
  s.approved = watch::ConsentValid(api, profile, token, cfg) && watch::Allowed(ctx, env, root, cfg);
  // An idle suspension is not a user's pause, so it leaves this false and lets the idle check
  // below apply.
  s.paused = watch::userPaused(where.state) || watch::RepositoryRemoved(ctx, env, where.state, root);
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  VELMOR_ASSIGN(std::string line, watchHookCommand(env, std::string(api), std::string(profile), where.state));
  for (const char* agent : {"codex", "claude"}) {
    // The hook must match the full command for this service, profile and state directory, not just
    // name the agent.
    const std::string expected = line + " --agent " + hookQuote(agent);
    VELMOR_ASSIGN(s.hooks_installed[agent], hooks::Installed(hooks::HookFile(home, agent, env), expected));
  }
  // May wait: a watcher that holds its lock but has not yet written its record is given time to
  // appear.
  watch::watchLiveness live = watch::settledWatch(ctx, where.state);
  s.running = live.running;
  s.all_changes = live.running && live.process.all_changes;
  if (!live.err.empty()) return base::Fail(live.err);
  if (!s.paused && watch::idleRuntime(where.state)) s.repository_status = "Idle";
  if (s.approved && !s.paused && s.running) {
    VELMOR_ASSIGN(std::vector<watch::Repository> repos, watch::Repositories(ctx, env, where.state, cfg));
    auto it = std::find_if(repos.begin(), repos.end(), [&](const watch::Repository& r) { return r.Path == root; });
    // A root that is not in the registry keeps the status set above.
    if (it != repos.end()) s.repository_status = watch::RepositoryStatus(where.state, watch::watchClock().now(), *it);
  }
  return s;
}

std::string watchStatusJSON(const watchStatus& s) {
  base::JSON j = base::JSON::object();
  j["api_url"] = s.api_url;
  j["profile"] = s.profile;
  j["repository"] = s.repository;
  j["approved"] = s.approved;
  j["paused"] = s.paused;
  // Keys come out sorted, claude before codex, whatever order they were filled in.
  j["hooks_installed"] = base::SortedObject(s.hooks_installed);
  j["hook_trust"] = s.hook_trust;
  j["running"] = s.running;
  j["all_changes"] = s.all_changes;
  j["repository_status"] = s.repository_status;
  j["log"] = s.log;
  return base::Write(j, {.escape_html = true, .newline = true});
}

void addWatchLifecycleCommands(cli::Command& watch) {
  auto status = std::make_unique<cli::Command>("status [directory]", "Inspect repository consent, hooks, and watcher readiness");
  status->args = cli::MaximumNArgs(1);
  auto json = std::make_shared<bool>(false);
  // The flag writes through a raw pointer; the run lambda's copy of the shared_ptr keeps the bool
  // alive after this function returns.
  status->Flags().BoolVar(json.get(), "json", "", false, "emit structured readiness without changing setup");
  status->run = [json](cli::Command& c, const cli::Args& args) { return status_command::runStatus(c, args, *json); };
  watch.AddCommand(std::move(status));

  auto revoke = std::make_unique<cli::Command>("revoke [directory]", "Revoke this repository's upload permission");
  revoke->args = cli::MaximumNArgs(1);
  revoke->run = status_command::runRevoke;
  watch.AddCommand(std::move(revoke));
}

}  // namespace velmor::cmd
