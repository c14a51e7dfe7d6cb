/*
 * Answers whether a repository's source may be uploaded, from consent that is already saved. run
 * resolves the directory to a Git root and a repository identity, then takes one of three sources:
 * the managed grant, the installer's state, or the profile's watcher consent. Each source ends in
 * print, which is the one place that writes output, so an error met on the way leaves standard
 * output empty. The command builder binds the flags to a shared options object, which run reads
 * once parsing is done.
 */
#include "cmd/accounts/has_permission.h"

#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/anonymous_auth.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "git/root.h"
#include "managed/consent.h"
#include "managed/identity.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/agent_hook_state.h"
#include "watch/config.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_env.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

namespace has_permission {

// Filled in by flag parsing through pointers. An empty managerHome means that no directory was
// named, and that decides how a missing state file is treated in run.
struct options {
  bool json = false;
  bool managed = false;
  std::string managerHome;
  std::string agent;
};

// The match is exact: "Codex" and the empty string are refused. The watcher branch does not call
// this, so the agent has no effect there.
bool knownAgent(const std::string& a) { return a == "codex" || a == "claude"; }

// The plain form drops data and prints just the decision. The result of the flush is returned, so
// a failed write makes the command fail instead of leaving a cut-off answer with exit status 0.
base::Status print(cli::Command& cmd, bool asJSON, bool approved, base::JSON data) {
  std::string text;
  if (asJSON) {
    base::JSON obj = base::JSON::object();
    obj["approved"] = approved;
    // Copied after "approved", so a key of that name in data would replace the decision; callers
    // must not use it.
    for (auto& [k, v] : data.items()) obj[k] = v;
    text = base::Write(obj) + "\n";
  } else {
    text = approved ? "true\n" : "false\n";
  }
  std::ostream& out = cmd.OutOrStdout();
  out << text;
  return base::FlushOutput(out);
}

// The managed consent: verified against the service for the account the
// profile's credential belongs to, then looked up for that account, this
// repository and the agent, as a task of theirs would be.
base::Status printManaged(cli::Command& cmd, const options& o, const Settled& settled, const std::string& root,
                          const std::string& identity, base::JSON repo) {
  VELMOR_ASSIGN(std::string store, managed::StoreLocation(settled.env));
  managed::Task task;
  task.repo = root;
  task.repository_id = identity;
  task.api = settled.apiURL;
  task.profile = settled.profile;
  task.agent = o.agent;
  // The account has to be known before the lookup below, because its ID is part of the task the
  // saved consent is searched with.
  VELMOR_ASSIGN(managed::AccountIdentity account,
                managed::ManagedIdentity(cmd.Context(), storedCredentials(settled.app.Dependencies()), task));
  task.account_id = account.ID;
  VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence, managed::SavedConsentEvidence(store, task));
  // No evidence is an answer, not an error: the result is false and the JSON has no "consent" key.
  if (evidence) repo["consent"] = base::EncodeValue(*evidence);
  return print(cmd, o.json, evidence.has_value(), std::move(repo));
}

base::Status run(cli::Command& cmd, const cli::Args& args, const options& o) {
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const std::string dir = args.empty() ? "." : args[0];
  // From here on root stands for the directory, so a question asked in a subdirectory is answered
  // for its whole checkout.
  VELMOR_ASSIGN(std::string root, git::Root(ctx, settled->env, dir));
  VELMOR_ASSIGN(std::string identity, git::RepositoryIdentity(ctx, settled->env, root));
  base::JSON repo = base::JSON::object();
  repo["repository"] = root;
  repo["repository_id"] = identity;

  // Checked first, so --manager-home has no influence on a managed question.
  if (o.managed) {
    if (!knownAgent(o.agent)) return base::Fail("agent must be codex or claude");
    return printManaged(cmd, o, *settled, root, identity, std::move(repo));
  }

  // Tells a typed "--profile default" from the same value by default: the typed one selects the
  // watcher consent, although settled->profile is equal in both cases.
  const bool profileGiven = cmd.ParsedFlags().Changed("profile");
  if (!o.managerHome.empty() || (settled->profile == "default" && !profileGiven)) {
    VELMOR_ASSIGN(std::string home, watch::managerHome(settled->env, o.managerHome));
    auto state = watch::readAgentHookState(home);
    bool skip = false;
    if (!state) {
      // Falling through to the watcher consent is allowed only when the state does not exist and
      // no directory was named. A named directory without state is an error, as is a state that
      // exists but cannot be read.
      if (base::IsNotExist(state.error()) && o.managerHome.empty()) {
        skip = true;
      } else {
        return base::Fail(base::Error::Wrap(state.error(), "read installer approval"));
      }
    }
    if (!skip) {
      // Comes before any other use of the state, whose fields are relied on only for version 1.
      if (state->Version != 1) return base::Fail("unsupported installer state version");
      if (!knownAgent(o.agent)) return base::Fail("agent must be codex or claude");
      // Stays empty unless the flag was given, which lets agentHookAPI tell an explicit address
      // from the routed one.
      std::string flagAPI;
      if (cmd.ParsedFlags().Changed("api-url")) {
        VELMOR_ASSIGN(flagAPI, cmd.ParsedFlags().GetString("api-url"));
      }
      // The checkout's .velmor.env wins over the process's variables, an
      // empty value included.
      VELMOR_ASSIGN(watch::watchEnvironment fileEnv, watch::directoryWatchEnvironment(ctx, settled->env, root));
      const base::Environment routed = settled->env.Overlay(fileEnv);
      auto [api, checked] = watch::agentHookAPI(flagAPI, routed.Get("VELMOR_API_URL"), state->API);
      VELMOR_TRY(checked);
      bool approved = watch::agentHookConsent(api, o.agent, root, *state).has_value();
      // Asked even when there is no grant, so a failure here is reported rather than hidden behind
      // a false.
      VELMOR_ASSIGN(bool uninstalling, watch::installerUninstalling(home));
      repo["api_url"] = api;
      repo["agent"] = o.agent;
      repo["source"] = "installer";
      return print(cmd, o.json, approved && !uninstalling, std::move(repo));
    }
  }

  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(settled->env, apiURL, profile));
  watch::Config cfg;
  // A missing file means that no consent was given and reads as an empty configuration. Any other
  // read error stops the command, so it cannot pass for a plain false.
  if (auto read = watch::Read(consent.file, cfg); !read) {
    if (!base::IsNotExist(read.error())) return base::Fail(read.error());
    cfg = watch::Config{};
  }
  // A consent given by a side-by-side release covers the checkouts pinned
  // to that release only.
  cfg.RuntimeVersion = runtimeversion::Current(settled->env);
  application::App app = settled->app;
  VELMOR_ASSIGN(std::string token, watchStatusAuth(app, apiURL, profile, consent.dir));
  // Allowed is evaluated only once the consent proves valid for this API, profile and token.
  bool approved = watch::ConsentValid(apiURL, profile, token, cfg) && watch::Allowed(ctx, settled->env, root, cfg);
  return print(cmd, o.json, approved, std::move(repo));
}

}  // namespace has_permission

// The options are shared with the run callback, which keeps them alive after this function
// returns; the flags write through pointers into the same object.
std::unique_ptr<cli::Command> newHasPermissionCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("has-permission [directory]",
                                            "Read saved repository upload consent without changing setup");
  cmd->long_ =
      "Read saved upload consent for this repository and its approved worktrees. Prints true or false. Uses the "
      "Node installer's saved approval when present, otherwise checks legacy watcher consent. An explicit credential "
      "profile selects legacy consent unless --manager-home is supplied. Use --managed for managed review tasks; it "
      "verifies the current account with the service before reading the saved grant. These checks do not write "
      "local state. A pause retains consent. Accept the decision only when the command exits successfully. Discard "
      "all output on error, including incomplete output after a write failure.";
  cmd->args = cli::MaximumNArgs(1);
  auto o = std::make_shared<has_permission::options>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->json, "json", "", false, "print the permission decision and repository identity as JSON");
  f.BoolVar(&o->managed, "managed", "", false, "verify the current account and check managed review consent");
  f.StringVar(&o->managerHome, "manager-home", "", "", "read approval from this Node installer state directory");
  // The default is fixed when the command is built, from the env passed in: a non-empty CLAUDECODE
  // gives claude. Setting the variable later does not change a command that already exists.
  f.StringVar(&o->agent, "agent", "", env.Get("CLAUDECODE").empty() ? "codex" : "claude",
              "coding agent for installer or managed integration consent: codex or claude");
  cmd->run = [o](cli::Command& c, const cli::Args& a) { return has_permission::run(c, a, *o); };
  return cmd;
}

}  // namespace velmor::cmd
