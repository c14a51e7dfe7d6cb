/*
 * Reports which service an agent's hook would use for a directory, where that choice comes from
 * and whether uploads are approved. run resolves the directory, reads the manager state and the
 * routing file, and lets agentHookAPI settle the service. That service then decides which
 * credentials and which consent are looked up. Errors on the way return before any output is
 * started, while a missing consent is no error and is reported as not approved.
 */
#include "cmd/watch/diagnose.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_record.h"
#include "base/stream_write.h"
#include "cmd/runtime.h"
#include "cmd/watch/watch_credentials.h"
#include "paths/paths.h"
#include "watch/agent_hook_state.h"
#include "watch/watch_env.h"

namespace velmor::cmd {
namespace diagnose {

constexpr std::string_view kApprovedNext =
    "Routing and upload approval match. Check the agent's /hooks screen and make a small code change.";
constexpr std::string_view kUnapprovedNext =
    "Upload approval does not match this directory and service. Check the routing file before approving another "
    "service.";

struct options {
  std::string managerHome;
  std::string agent;
};

// Tests the sources in order of precedence, so a variable set in both the routing file and the
// environment is credited to the file. A file entry counts by its presence, the environment and
// the saved state only when non-empty. The order is kept apart from agentHookAPI, so a change of
// precedence there has to be repeated here.
std::string serviceSource(bool flagGiven, const watch::watchEnvironment& file, const std::string& routingFile,
                          const base::Environment& env, const watch::agentHookState& state) {
  if (flagGiven) return "--api-url";
  if (file.contains("VELMOR_API_URL")) return routingFile;
  if (!env.Get("VELMOR_API_URL").empty()) return "process environment";
  if (!state.API.empty()) return "manager state";
  return "default";
}

base::Status run(cli::Command& cmd, const cli::Args& args, const options& o, const base::Environment& env) {
  const base::Context& ctx = cmd.Context();
  // Links are resolved first because the approval check compares dir as exact text: a path through
  // a link would not equal the listed target.
  VELMOR_ASSIGN(std::string dir, paths::ResolveLinks(args.empty() ? "." : args[0]));
  if (o.agent != "claude" && o.agent != "codex") return base::Fail("agent must be claude or codex");
  VELMOR_ASSIGN(std::string home, watch::managerHome(env, o.managerHome));
  auto state = watch::readAgentHookState(home);
  if (!state) return base::Fail(base::Error::Wrap(state.error(), "read manager state"));
  // Read even for a managed installation: the report shows what the file
  // would have changed.
  VELMOR_ASSIGN(watch::watchEnvironment file, watch::directoryWatchEnvironment(ctx, env, dir));

  std::string flagAPI;
  // Only a flag set on the command line is read. A default value of the flag stays out, so it
  // cannot override the routing file or the saved service.
  const bool flagGiven = cmd.ParsedFlags().Changed("api-url");
  if (flagGiven) {
    VELMOR_ASSIGN(flagAPI, cmd.ParsedFlags().GetString("api-url"));
  }
  auto [service, checked] =
      watch::agentHookAPI(flagAPI, watch::watchEnvironmentValue(file, env, "VELMOR_API_URL"), state->API);
  // Checked before service is used, since the credentials and the consent are both looked up by
  // it.
  VELMOR_TRY(checked);
  const std::string routingFile = watch::nearestWatchEnvironmentFile(dir);
  VELMOR_ASSIGN(watchCredentials credentials, watchCredentialProfile(cmd, env, service, file, *state));

  // Stays false when no consent is found. Otherwise either the consent covers all repositories or
  // dir must equal a listed entry; in this comparison /a does not match /a/b.
  bool approved = false;
  if (auto consent = watch::agentHookConsent(service, o.agent, dir, *state)) {
    const auto& listed = consent->Directories;
    approved = consent->AllRepositories || std::find(listed.begin(), listed.end(), dir) != listed.end();
  }
  base::JSON services = base::JSON::array();
  // Grants without an approval time are left out. A service named by several approved grants is
  // listed once for each.
  for (const auto& g : state->Grants) {
    if (!g.ApprovedAt.IsZero()) services.push_back(g.API);
  }
  VELMOR_ASSIGN(std::string executable, executablePath(env));

  base::JSON out = base::JSON::object();
  out["agent"] = o.agent;
  out["approved_services"] = std::move(services);
  out["credential_directory"] = credentials.directory;
  out["directory"] = dir;
  out["executable"] = executable;
  out["manager_home"] = home;
  out["next"] = std::string(approved ? kApprovedNext : kUnapprovedNext);
  out["process_service"] = env.Get("VELMOR_API_URL");
  out["profile"] = credentials.profile;
  out["routing_file"] = routingFile;
  out["saved_service"] = state->API;
  out["service"] = service;
  // An empty --api-url is not named as the source; serviceSource then goes on to the routing file
  // and the rest.
  out["service_source"] = serviceSource(flagGiven && !flagAPI.empty(), file, routingFile, env, *state);
  // Whether a token would be taken over, never the token.
  out["token_override_present"] = !watch::watchEnvironmentValue(file, env, "VELMOR_TOKEN").empty();
  out["upload_approved"] = approved;
  std::ostream& w = cmd.OutOrStdout();
  // Keys are sorted on writing, so the order of the assignments above does not affect the report.
  w << base::Write(out, {.indent = true, .sort_keys = true, .newline = true});
  return base::FlushOutput(w);
}

}  // namespace diagnose

std::unique_ptr<cli::Command> newWatchDiagnoseCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("diagnose [directory]",
                                            "Explain agent routing and upload approval without starting a review");
  cmd->args = cli::MaximumNArgs(1);
  // Shared because the flags write into these fields after this function has returned; the run
  // closure holds a reference that keeps them alive, along with its own copy of env.
  auto o = std::make_shared<diagnose::options>();
  cmd->Flags().StringVar(&o->managerHome, "manager-home", "", "", "Node manager state directory");
  cmd->Flags().StringVar(&o->agent, "agent", "", "claude", "Agent to diagnose: claude or codex");
  // It reads no settings and collects no notices: only what a hook would.
  cmd->persistent_pre_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->persistent_post_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->run = [o, env](cli::Command& c, const cli::Args& a) { return diagnose::run(c, a, *o, env); };
  return cmd;
}

}  // namespace velmor::cmd
