/*
 * Decides whether a command may begin watching, and builds the hook command line that decision
 * looks for. prepareWatch takes the settled profile, reads the stored consent, tests it against
 * the login and the directories, then looks in each chosen agent's hook file for the line from
 * watchHookCommand. It returns consent and credential together, and only when all of that is in
 * place; consent and hooks are read here, not written. Hooks are looked up by text, so a changed
 * root, executable, profile, API URL or state makes a different line.
 */
#include "cmd/watch/setup_gate.h"

#include <algorithm>

#include "base/text.h"
#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "git/root.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store_json.h"
#include "watch/config_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

void addWatchSetupFlags(cli::Command& cmd) {
  cmd.Flags().Bool("yes", "", false, "approve first-time uploads and hook installation without prompting");
  cmd.Flags().Bool("browser", "", false, "open first-time setup in a browser");
  cmd.Flags().Bool("no-browser", "", false, "complete first-time setup in the terminal");
  // The default is also what prepareWatch assumes for a command without this option.
  cmd.Flags().String("agent", "", "codex", "install codex, claude, or both integrations");
  cmd.MarkFlagsMutuallyExclusive({"yes", "browser", "no-browser"});
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the word, adds the quote in
      // double quotes and reopens: a'b becomes 'a'"'"'b'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

base::Result<std::string> watchHookCommand(const base::Environment& env, std::string_view api, std::string_view profile,
                                           std::string_view state) {
  std::string line;
  // An empty value counts as unset. A relative root is made absolute because an agent may run the
  // hook from another working directory.
  if (std::string dir = env.Get("VELMOR_CONFIG_DIR"); !dir.empty()) {
    VELMOR_ASSIGN(std::string absolute, paths::Absolute(dir));
    line = "env VELMOR_CONFIG_DIR=" + shellQuote(absolute) + " ";
  }
  const bool runtime = !runtimeversion::Current(env).empty();
  std::string executable;
  std::string stateDir(state);
  if (runtime) {
    // The launcher forwards to every runtime; its hook names the profile's
    // consent directory.
    VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
    executable = paths::Join({home, ".local/bin/velmor"});
    VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, api, profile));
    stateDir = consent.dir;
  } else {
    // Outside a side-by-side runtime the hook names this very executable and keeps the caller's
    // state directory.
    VELMOR_ASSIGN(executable, runtimeversion::executablePath(env));
  }
  line += shellQuote(executable) + " --profile " + shellQuote(profile) + " --api-url " + shellQuote(api) +
          " watch hook --state " + shellQuote(stateDir);
  if (runtime) line += " --dispatch";
  return line;
}

bool codexDesktopSession(const base::Environment& env) {
  return base::EqualFold(base::TrimSpace(env.Get("CODEX_INTERNAL_ORIGINATOR_OVERRIDE")), "Codex Desktop");
}

base::Result<std::vector<std::string>> watchAgents(std::string_view agent) {
  if (agent == "codex" || agent == "claude") return std::vector<std::string>{std::string(agent)};
  if (agent == "both") return std::vector<std::string>{"codex", "claude"};
  return base::Fail("--agent must be codex, claude, or both");
}

base::Result<preparedWatch> prepareWatch(cli::Command& cmd, const std::vector<std::string>& dirs) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  application::App app = settled->app;
  VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app, env, settled->apiURL, settled->profile));
  preparedWatch out{.auth = auth};
  bool read = true;
  if (auto st = watch::Read(where.consent, out.config); !st) {
    // A missing file only means that nobody has approved yet; any other read error ends the check,
    // so a damaged file is not taken for a missing approval.
    if (!base::IsNotExist(st.error())) return base::Fail(base::Error::Wrapf(st.error(), "read watch configuration: " + st.error().message()));
    read = false;
  }
  const watch::Config& cfg = out.config;
  bool ready = read && watch::ConsentValid(settled->apiURL, settled->profile, auth.Token, cfg);
  std::vector<std::string> check = dirs;
  // With no directories given, the current one is checked, unless a valid consent already covers
  // all repositories.
  if (check.empty() && !(ready && cfg.AllRepositories)) check = {"."};
  for (const std::string& dir : check) {
    VELMOR_ASSIGN(std::string root, git::Root(ctx, env, dir));
    // Once one directory fails, the rest skip this check but still go through git::Root, so a bad
    // path is reported as its own error.
    if (ready) ready = watch::Allowed(ctx, env, root, cfg);
    if (cmd.Name() == "add" && !cfg.AllRepositories) {
      VELMOR_ASSIGN(std::string id, git::RepositoryIdentity(ctx, env, root));
      // For add, an approved path is not enough: the repository's identity must be listed too.
      if (std::find(cfg.RepositoryIDs.begin(), cfg.RepositoryIDs.end(), id) == cfg.RepositoryIDs.end()) ready = false;
    }
  }
  std::string agent = "codex";
  if (cmd.Flags().Has("agent")) {
    VELMOR_ASSIGN(agent, cmd.Flags().GetString("agent"));
  }
  VELMOR_ASSIGN(std::vector<std::string> agents, watchAgents(agent));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  VELMOR_ASSIGN(std::string line, watchHookCommand(env, settled->apiURL, settled->profile, where.state));
  bool installed = true;
  for (const std::string& a : agents) {
    // One agent without its hook is enough to refuse, so "both" needs the line in two files.
    VELMOR_ASSIGN(bool has, hooks::Installed(hooks::HookFile(home, a, env), line + " --agent " + shellQuote(a)));
    installed = installed && has;
  }
  if (ready && installed) return out;
  // First-time setup is its own command; until it is part of this program
  // the user is told what is missing instead.
  return base::Fail("this profile is not set up for watching this repository: approve uploads and install the hooks first");
}

}  // namespace velmor::cmd
