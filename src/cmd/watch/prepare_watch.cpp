/*
 * Decides whether a profile may be watched as it stands, and runs setup when it may not. The
 * stored configuration is checked against the current credential, then against each requested
 * directory, and the hook files are searched for each agent's handler. If all of that holds, the
 * values already read are returned. Otherwise setup runs, and configuration and credential are
 * read anew, since setup may have changed them.
 */
#include "cmd/watch/prepare_watch.h"

#include <algorithm>

#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "cmd/watch/setup.h"
#include "git/root.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

base::Result<preparedWatch> prepareWatch(cli::Command& cmd, const std::vector<std::string>& directories) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  const std::string& api = settled->apiURL;
  const std::string& profile = settled->profile;
  application::App app = settled->app;
  const base::Context& ctx = cmd.Context();

  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, api, profile));
  VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app, env, api, profile));
  watch::Config cfg;
  bool read = true;
  // A missing configuration just means no approval yet and leads to setup; any other read failure
  // ends the call, so a damaged file is not taken for a first run.
  if (auto st = watch::Read(where.consent, cfg); !st) {
    if (!base::IsNotExist(st.error())) return base::Fail(base::Error::Wrap(st.error(), "read watch configuration"));
    cfg = {};
    read = false;
  }
  const bool valid = read && watch::ConsentValid(api, profile, auth.Token, cfg);

  std::vector<std::string> dirs = directories;
  // With no directories given, the current one is checked, unless a valid approval already covers
  // all repositories.
  if (dirs.empty() && !(valid && cfg.AllRepositories)) dirs = {"."};
  // `watch add` asks for each repository's identity, not only a listed
  // path: a path approved once may hold another repository now.
  const bool byIdentity = cmd.Name() == "add" && !cfg.AllRepositories;
  // Once false it stays false, yet the loop goes on resolving roots, so a later directory that is
  // no repository still fails the call before setup.
  bool ready = valid;
  for (const std::string& dir : dirs) {
    VELMOR_ASSIGN(std::string root, git::Root(ctx, env, dir));
    if (ready) ready = watch::Allowed(ctx, env, root, cfg);
    if (byIdentity) {
      VELMOR_ASSIGN(std::string id, git::RepositoryIdentity(ctx, env, root));
      if (std::find(cfg.RepositoryIDs.begin(), cfg.RepositoryIDs.end(), id) == cfg.RepositoryIDs.end()) ready = false;
    }
  }

  std::string agent = "codex";
  if (const cli::Flag* flag = cmd.Flags().Lookup("agent")) agent = flag->ValueString();
  VELMOR_ASSIGN(std::vector<std::string> agents, setupAgents(agent));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  VELMOR_ASSIGN(std::string hookCommand, watchHookCommand(env, api, profile, where.state));
  bool installed = true;
  for (const std::string& a : agents) {
    // The line up to its agent: what follows is setup's fallback.
    VELMOR_ASSIGN(bool found, hooks::Installed(hooks::HookFile(home, a, env), hookCommand + " --agent " + hookQuote(a)));
    // One missing handler is enough: with "both", a Codex hook without a Claude one still leads to
    // setup.
    if (!found) {
      installed = false;
      break;
    }
  }
  if (ready && installed) return preparedWatch{.config = std::move(cfg), .auth = std::move(auth)};

  std::vector<std::string> options;
  std::vector<std::string> setupDirs = dirs;
  if (ready) {
    // Approval is complete and only hooks are missing: install them
    // without asking, for the directories already approved.
    options = {"--yes", "--agent=" + agent};
    // An approval of all repositories passes no directories; otherwise the approved list is
    // passed, not the requested one.
    setupDirs = cfg.AllRepositories ? std::vector<std::string>{} : cfg.Directories;
  } else {
    for (const char* name : {"yes", "browser", "no-browser", "agent"}) {
      const cli::Flag* flag = cmd.Flags().Lookup(name);
      // Only flags the person set are passed on, as in "--agent=claude"; flags left at their
      // defaults are not presented to setup as choices.
      if (flag != nullptr && flag->changed) options.push_back(std::string("--") + name + "=" + flag->ValueString());
    }
  }
  VELMOR_TRY(runSetup(cmd, options, setupDirs));

  preparedWatch prepared;
  VELMOR_TRY(watch::Read(where.consent, prepared.config));
  VELMOR_ASSIGN(prepared.auth, reviewAuth(app, env, api, profile));
  return prepared;
}

}  // namespace velmor::cmd
