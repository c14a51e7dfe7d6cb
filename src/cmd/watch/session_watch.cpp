#include "cmd/watch/session_watch.h"

#include <memory>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/task_group.h"
#include "cmd/watch/watch_configuration.h"
#include "cmd/watch/watch_consent.h"
#include "cmd/watch/watch_credentials.h"
#include "ferrowick/client.h"
#include "ferrowick/notice_check.h"
#include "ferrowick/notices.h"
#include "ferrowick/response_error.h"
#include "paths/paths.h"
#include "sessionwatch/records_json.h"
#include "sessionwatch/serve.h"
#include "sessionwatch/service.h"
#include "watch/agent_hook_state.h"
#include "watch/feed.h"
#include "watch/watch_env.h"

namespace velmor::cmd {
namespace session_watch {

constexpr auto kIdleTimeout = std::chrono::minutes(30);
constexpr auto kControlTimeout = std::chrono::hours(1);
constexpr auto kNoticeFetchLimit = std::chrono::seconds(2);

bool absolutePath(const std::string& p) { return !p.empty() && p.front() == '/'; }

base::Result<watchConfiguration> configuration(cli::Command& cmd, const cli::Args& args,
                                               const base::Environment& env) {
  VELMOR_ASSIGN(bool fromStdin, cmd.Flags().GetBool("config-stdin"));
  watchConfiguration cfg;
  if (fromStdin) {
    if (!args.empty()) return base::Fail("use a directory or stdin configuration, not both");
    VELMOR_ASSIGN(cfg, readWatchConfiguration(cmd.InOrStdin()));
  } else {
    VELMOR_ASSIGN(cfg.Watch.Directory, paths::ResolveLinks(args.empty() ? "." : args[0]));
    VELMOR_ASSIGN(cfg.ManagerHome, defaultManagerHome(env));
    VELMOR_ASSIGN(cfg.Watch.ID, watch::randomRequestText());
  }
  if (!absolutePath(cfg.Watch.Directory) || !absolutePath(cfg.ManagerHome) || cfg.Watch.ID.empty()) {
    return base::Fail("invalid watch configuration");
  }
  return cfg;
}

// The service: --api-url when given (a managed installation's own service
// in its place), VELMOR_API_URL of the file or the process, the state's.
base::Result<std::string> serviceURL(cli::Command& cmd, const base::Environment& env,
                                     const watch::watchEnvironment& file, const watch::agentHookState& state) {
  std::string flag;
  if (state.Managed) {
    flag = state.API;
  } else if (cmd.ParsedFlags().Changed("api-url")) {
    VELMOR_ASSIGN(flag, cmd.ParsedFlags().GetString("api-url"));
  }
  auto [api, checked] = watch::agentHookAPI(flag, watch::watchEnvironmentValue(file, env, "VELMOR_API_URL"), state.API);
  VELMOR_TRY(checked);
  return api;
}

// Asked afresh at every call, from the loop, review jobs and preparations
// alike, so it keeps nothing: a withdrawn grant or an uninstallation
// counts at once.
sessionwatch::ApprovalTest approvalTest(const base::Environment& env, const std::string& home, const std::string& api,
                                        const std::string& agent) {
  return [env, home, api, agent](const base::Context& ctx, const std::string& repository) {
    auto uninstalling = watch::installerUninstalling(home);
    if (!uninstalling || *uninstalling) return false;
    auto state = watch::readAgentHookState(home);
    if (!state) return false;
    auto consent = watch::agentHookConsent(api, agent, repository, *state);
    if (!consent) return false;
    return repository.empty() || watch::Allowed(ctx, env, repository, *consent);
  };
}

void printResult(std::ostream& out, std::mutex& mu, const sessionwatch::Result& r) {
  std::lock_guard lock(mu);
  out << base::Write(base::EncodeValue(r), {.newline = true});
  out.flush();
}

constexpr char kApprovalRequired[] = "upload approval is required; run npx @brastwick/velmor onboard";

}  // namespace session_watch

base::Status runSessionWatch(cli::Command& cmd, const cli::Args& args, const base::Environment& env) {
  using namespace session_watch;
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(bool perTurn, cmd.Flags().GetBool("config-stdin"));
  VELMOR_ASSIGN(watchConfiguration cfg, configuration(cmd, args, env));
  sessionwatch::Config& w = cfg.Watch;
  const std::string& home = cfg.ManagerHome;

  auto state = watch::readAgentHookState(home);
  // Without the installer's state nothing was approved: the user is told
  // the command that approves, not the file it would have written.
  if (!state && base::IsNotExist(state.error())) return base::Fail(kApprovalRequired);
  if (!state) return base::Fail(base::Error::Wrap(state.error(), "read upload approval"));
  // A managed installation routes by its own state alone.
  watch::watchEnvironment file;
  if (!state->Managed) {
    VELMOR_ASSIGN(file, watch::directoryWatchEnvironment(ctx, env, w.Directory));
  }
  VELMOR_ASSIGN(w.API, serviceURL(cmd, env, file, *state));
  VELMOR_TRY(watch::agentHookConsent(w.API, w.Agent, "", *state));
  VELMOR_ASSIGN(w.Token, watchToken(cmd, env, w.API, file, *state));
  sessionwatch::ApprovalTest allowed = approvalTest(env, home, w.API, w.Agent);
  if (!allowed(ctx, "")) return base::Fail(kApprovalRequired);
  VELMOR_ASSIGN(watchCredentials credentials, watchCredentialProfile(cmd, env, w.API, file, *state));
  VELMOR_ASSIGN(credentials.directory, paths::Absolute(credentials.directory));

  // SIGINT already ends the command's context; a service manager's SIGTERM
  // does the same for as long as the watcher runs.
  base::TerminationAsInterrupt termination;

  // The watcher outlives the command's context: its end only asks the
  // watcher to stop, which lets the reviews under way finish. The
  // command's context holds no values to keep, as watch runs without the
  // root's pre-run.
  base::Context watchCtx =
      ferrowick::WithNoticeCollector(base::Context::Background(), home, w.API, ferrowick::NoticeWriter{});
  if (state->Managed) ferrowick::WithManagedInstallNoticeOutput(watchCtx);

  w.Env = env;
  w.Stop = std::make_shared<sessionwatch::Signal>();
  w.NoticesReady = std::make_shared<sessionwatch::Signal>();
  w.Notices = [watchCtx] { return ferrowick::NoticesFromContext(watchCtx); };
  w.AcknowledgeNotice = [](const base::Context& c, const std::string& id, int64_t revision) {
    return ferrowick::AcknowledgeNotice(c, id, revision);
  };
  auto printMu = std::make_shared<std::mutex>();
  if (perTurn) {
    w.IdleTimeout = kIdleTimeout;
    w.ControlTimeout = kControlTimeout;
  } else {
    w.Report = [&out = cmd.OutOrStdout(), printMu](const sessionwatch::Result& r) { printResult(out, *printMu, r); };
  }

  base::TaskGroup helpers(watchCtx);
  watchAccounts accounts(helpers, serviceAccountLookup(w.API));
  // The consent reads the configuration as resolved here; Serve gets its
  // own copy of the watcher's part.
  auto resolved = std::make_shared<const watchConfiguration>(cfg);
  w.Consent = [&cmd, env, file, credentials, resolved, &accounts] {
    return currentWatchConsent(cmd, env, file, credentials, *resolved, accounts);
  };
  if (!ferrowick::IsAnonymousToken(w.Token)) accounts.Prefetch(w.Token);

  ferrowick::Client client = ferrowick::NewClientWithBaseURL(w.API);
  if (!helpers.Spawn([client, ready = w.NoticesReady](const base::Context& c) -> base::Status {
        auto [limited, cancel] = base::Context::WithTimeout(c, kNoticeFetchLimit);
        (void)ferrowick::CheckNotices(client, limited);  // a failed fetch only leaves the notices empty
        cancel();
        ready->Raise();
        return base::Ok();
      })) {
    w.NoticesReady->Raise();
  }

  // The stop is asked for only while the watcher runs: a watcher that ends
  // by itself leaves nothing to raise it later.
  auto serve = [&]() -> base::Status {
    auto stopOnEnd = ctx.OnCancel([stop = w.Stop] { stop->Raise(); });
    return sessionwatch::Serve(watchCtx, sessionwatch::ClientsOf(std::make_shared<sessionwatch::WatcherService>(client)),
                               allowed, w);
  };
  base::Status served = serve();
  return served;
}

}  // namespace velmor::cmd
