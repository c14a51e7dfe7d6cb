/*
 * Records a person's approval to upload repositories for one service and profile and installs the
 * coding-agent hooks that rely on it, or takes both away again. runSetupCommand resolves settings,
 * paths, agents and the present consent file into one setupRun, which either uninstall or install
 * works from. install collects repository roots, obtains a decision from --yes, the browser or the
 * terminal, and only then takes the configuration lock and writes the login, the consent, the
 * queue entries and the hooks, in that order. runSetup lets another command run the same setup on
 * its own streams.
 */
#include "cmd/watch/setup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cmd/accounts/consent.h"
#include "cmd/review/review.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "ferrowick/accounts.h"
#include "ferrowick/config_store.h"
#include "ferrowick/response_error.h"
#include "ferrowick/service.h"
#include "git/root.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "watch/activation_queue.h"
#include "watch/config.h"
#include "watch/config_json.h"
#include "watch/config_lock.h"
#include "watch/installation_id.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace setup_command {

// Returned for a refusal in the browser or terminal and for an ended context; each of these comes
// before the first write, which keeps the message true.
constexpr const char* kCancelled = "setup cancelled; no upload consent saved";

// The platform this build runs on, for whether a local browser is there.
constexpr std::string_view kPlatform =
#if defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

// The four switches exclude one another, as newSetupCommand declares, so install can test them one
// by one without settling conflicts.
struct setupOptions {
  bool yes = false;
  bool browser = false;
  bool noBrowser = false;
  bool uninstall = false;
  std::string agent;
};

// config.json as read: whether it was there, and what it held.
struct consentFile {
  watch::Config cfg;
  bool exists = false;
};

// A missing file is an ordinary answer, with exists false and a default configuration; any other
// read failure is an error. install calls this again under the lock to compare with the first
// reading.
base::Result<consentFile> readConsentFile(const std::string& path) {
  consentFile f;
  if (auto read = watch::Read(path, f.cfg); !read) {
    if (!base::IsNotExist(read.error())) {
      return base::Fail(base::Error::Wrap(read.error(), "invalid watch configuration"));
    }
    // Callers get a default configuration here whatever the failed read left behind.
    f.cfg = {};
    return f;
  }
  f.exists = true;
  return f;
}

// What both paths settle first.
struct setupRun {
  // The command, settings and options are borrowed from runSetupCommand's frame, so a setupRun
  // must not outlive that call.
  cli::Command& cmd;
  const Settled& settled;
  const setupOptions& opts;
  watch::watchLocation where;
  std::string consentDir;
  // Read before any lock is taken; install holds it against a later reading to notice a change by
  // another run.
  consentFile first;
  std::string home;
  std::vector<std::string> agents;
  // Derived from the consent directory and passed to hooks::Install for both adding and removing,
  // so the two must keep using the same value.
  std::string marker;
};

// Hooks go first and the consent file last: if a hook file cannot be changed, the run ends with
// the consent still there and can be repeated.
base::Status uninstall(setupRun& r) {
  const Settled& s = r.settled;
  VELMOR_ASSIGN(watch::configWriteLock held, watch::lockConfigWrites(r.cmd.Context(), r.consentDir, r.where.state));
  std::vector<std::string> agents = r.agents;
  // --agent defaults to codex, so its value alone does not show whether the user chose it. Without
  // an explicit choice the hooks of both agents are removed.
  if (!r.cmd.Flags().Changed("agent")) agents = {"codex", "claude"};
  for (const std::string& agent : agents) {
    VELMOR_TRY(hooks::Install(hooks::HookFile(r.home, agent, s.env), "", r.marker, true));
  }
  // An absent file counts as revoked, so uninstalling twice succeeds.
  if (::unlink(r.where.consent.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Errno("remove", r.where.consent, errno));
  }
  r.cmd.OutOrStdout() << "Velmor CLI hooks removed and upload consent revoked for this profile.\n";
  return base::Ok();
}

std::string agentGuidance(const setupRun& r) {
  if (r.opts.agent == "claude") return "Claude uses workspace trust. Approve a trust prompt only if Claude shows one.";
  if (r.opts.agent == "both") {
    return "Review Velmor's hooks in Codex (Review hooks or Settings > Hooks on desktop, /hooks in the terminal) and "
           "Claude's /hooks, and approve any trust prompts yourself.";
  }
  if (codexDesktopSession(r.settled.env)) {
    return "In Codex desktop, select Review hooks beside the composer or open Settings > Hooks, and approve Velmor's "
           "hooks.";
  }
  return "In Codex, open /hooks and trust the Velmor CLI hooks.";
}

// An injected clock takes precedence over the system's, which lets the consent time be fixed from
// outside.
base::Time now(const application::App& app) {
  if (app.Deps.Clock) return base::Time::FromSys(app.Deps.Clock->Now());
  return base::Time::FromSys(std::chrono::system_clock::now());
}

// Everything up to the lock only reads and asks; any failure there leaves consent and hooks as
// they were.
base::Status install(setupRun& r, const cli::Args& args) {
  const Settled& s = r.settled;
  const base::Environment& env = s.env;
  const std::string& api = s.apiURL;
  const std::string& profile = s.profile;
  application::App app = s.app;
  const base::Context& ctx = r.cmd.Context();
  std::ostream& out = r.cmd.OutOrStdout();

  VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app, env, api, profile));
  const std::string token = auth.Token;
  // A consent of another login or service grants nothing here.
  watch::Config granted = r.first.cfg;
  if (!r.first.exists || !watch::ConsentValid(api, profile, token, granted)) granted = {};

  std::vector<std::string> dirs;
  // The consent written below replaces the old list, so directories already approved are carried
  // over: with /a granted and /b given, both are asked about and saved.
  if (!granted.AllRepositories) dirs = granted.Directories;
  if (args.empty()) {
    dirs.push_back(".");
  } else {
    dirs.insert(dirs.end(), args.begin(), args.end());
  }
  std::vector<std::string> roots;
  for (const std::string& dir : dirs) {
    VELMOR_ASSIGN(std::string root, git::Root(ctx, env, dir));
    // Directories are compared by repository root, so /work/repo and /work/repo/src yield one
    // entry; the order of first appearance is kept.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }

  // The consent keeps the address of this variable, so a change made through it during the
  // decision reaches the configuration saved below.
  bool activation = r.opts.yes;
  setupConsent consent{.ActivationReporting = &activation, .Profile = profile, .API = api, .Agents = r.agents};
  VELMOR_ASSIGN(consent.Repositories, setupRepositories(ctx, env, roots, granted));

  const int inFd = r.cmd.InFd();
  const bool terminal = inFd >= 0 && ::isatty(inFd) == 1;
  const bool anonymous = ferrowick::IsAnonymousToken(token);
  const std::string key = ferrowick::AuthKey(api, profile);
  if (!app.Deps.Auth) return base::Fail("credential store unavailable");
  // Taken before the decision, because SetAuthCAS is later given this lookup as the earlier state
  // of the stored login.
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, app.Deps.Auth->StoredAuthE(key));

  const bool desktop = setupDesktop(kPlatform, [&env](std::string_view name) { return env.Get(name); });
  // Ends early when there is no way to ask anyone. A desktop run with --no-browser and no terminal
  // passes this test and is refused further down, where the terminal is needed.
  if (!r.opts.yes && !terminal && !r.opts.browser && !desktop) {
    return base::Fail(
        "setup requires approval: use --browser for a human decision, or run in an interactive terminal; agents must "
        "not supply --yes");
  }
  bool approved = r.opts.yes;
  std::optional<ferrowick::TokenResponse> signIn;
  if (!r.opts.yes && !r.opts.noBrowser && (r.opts.browser || desktop)) {
    if (!app.Deps.Services) return base::Fail("service unavailable");
    std::shared_ptr<ferrowick::Service> service = app.Deps.Services->New(api);
    const browserOpener open = [env](const base::Context& c, std::string_view url) {
      return openBrowser(c, env, url);
    };
    auto hosted = hostedSetupConsent(ctx, token, *service, out, open, consent, app.Deps.Clock.get());
    if (!hosted) {
      // Only an unavailable browser setup falls through to the terminal, with approved still
      // false. Other errors end the run, and a refusal is final rather than asked again.
      if (!hosted.error().Is(errBrowserSetupUnavailable())) return base::Fail(hosted.error());
      out << "Browser setup is unavailable. Continue in this terminal.\n";
    } else {
      if (!hosted->approved) return base::Fail(kCancelled);
      approved = true;
      signIn = std::move(hosted->token);
    }
  }

  if (approved) {
    if (anonymous && !signIn) {
      out << "Free Scrutin enabled. No account needed. Source code and agent review responses are uploaded to " << api
          << ". Deep review requires signing in.\n";
    } else if (r.opts.yes) {
      consent.print(out);
      out << "\nApproved with --yes.\n";
    }
  } else {
    if (!terminal) return base::Fail("setup requires approval in an interactive terminal; no upload consent saved");
    consent.print(out);
    out << "\nInstall hooks and allow these uploads? Type yes to continue: ";
    // The prompt has no newline at its end, so it must be flushed before the answer is awaited.
    out.flush();
    if (!terminalSetupConsent(ctx, inFd)) return base::Fail(kCancelled);
    activation = true;
  }

  // No lock was held while the person decided: whatever changed meanwhile
  // ends this run instead of being overwritten.
  VELMOR_ASSIGN(ferrowick::Auth again, reviewAuth(app, env, api, profile));
  if (again.Token != token) return base::Fail("login changed during setup; run setup again");
  // Last look at cancellation before the lock and the first write.
  if (ctx.Err()) return base::Fail(kCancelled);

  // Held until install returns, so the second reading, the consent and the hooks form one step
  // towards uninstall and other setups, which take the same lock.
  VELMOR_ASSIGN(watch::configWriteLock held, watch::lockConfigWrites(ctx, r.consentDir, r.where.state));
  VELMOR_ASSIGN(consentFile current, readConsentFile(r.where.consent));
  // Catches a file that appeared, vanished or was rewritten: another setup finishing meanwhile
  // leaves a different ConsentedAt. Two absent files count as unchanged.
  if (current.exists != r.first.exists ||
      (current.exists && (!(current.cfg.ConsentedAt == r.first.cfg.ConsentedAt) ||
                          current.cfg.AccountKey != r.first.cfg.AccountKey))) {
    return base::Fail("upload approval changed during setup; run setup again");
  }

  // The consent is bound to the login that will be in use afterwards, so a browser sign-in
  // replaces the token whose digest becomes AccountKey.
  std::string reviewToken = token;
  if (signIn) {
    const ferrowick::Auth login{.Token = signIn->Token,
                                .ClientID = signIn->ClientID,
                                .ExpiresAt = signIn->ExpiresAt,
                                .RegistryHost = app.Deps.RegistryHost,
                                .RegistryNamespace = signIn->RegistryNamespace,
                                .Namespace = signIn->Namespace,
                                .Team = signIn->Team};
    // Stored before the consent: if the login cannot be saved, no consent naming it is written.
    if (auto saved = app.Deps.Auth->SetAuthCAS(ctx, key, stored.auth, stored.found, login); !saved) {
      return base::Fail(base::Error::Wrap(saved.error(), "save setup login"));
    }
    out << fmt::format("Signed in to Velmor using profile {}.\n", profile);
    reviewToken = login.Token;
  }

  watch::Config cfg{.ActivationReporting = activation,
                    .ExplicitConsent = true,
                    .Version = watch::kConfigVersion,
                    .AccountKey = sourcesnapshot::Digest(reviewToken),
                    .API = api,
                    .Profile = profile,
                    .Directories = roots};
  VELMOR_ASSIGN(cfg.InstallationID, watch::EnsureInstallationID(r.consentDir));
  VELMOR_ASSIGN(cfg.InstallationAttemptID, watch::NewInstallationAttemptID());
  for (const std::string& root : roots) {
    VELMOR_ASSIGN(std::string id, git::RepositoryIdentity(ctx, env, root));
    // RepositoryIDs runs parallel to Directories: entry i identifies root i, so both must be
    // filled in the same order.
    cfg.RepositoryIDs.push_back(std::move(id));
  }
  // Built before the consent is written, so a failure here leaves no new approval behind.
  VELMOR_ASSIGN(std::string hookCommand, watchHookCommand(env, api, profile, r.where.state));
  cfg.ConsentedAt = now(app);
  VELMOR_TRY(watch::Write(r.where.consent, cfg));

  // The runtime version goes only into the queued copy; the saved consent file was written without
  // it.
  watch::Config queued = cfg;
  queued.RuntimeVersion = runtimeversion::Current(env);
  for (const std::string& root : roots) {
    // One entry for each pair of root and agent: two roots with both agents make four.
    for (const std::string& agent : r.agents) {
      watch::QueueLifecycle(ctx, env, r.where.state, root, agent, watch::kStageApproved, "", queued, cfg.ConsentedAt);
    }
  }
  // Hooks come last, so that by the time one can fire the consent is in place. If an installation
  // fails, the saved consent remains.
  for (const std::string& agent : r.agents) {
    VELMOR_TRY(hooks::Install(hooks::HookFile(r.home, agent, env), installedHookLine(hookCommand, agent), r.marker,
                              false));
  }
  out << "Integration saved. " << agentGuidance(r) << " Use watch uninstall to remove the integration.\n";
  return base::Ok();
}

base::Status runSetupCommand(cli::Command& cmd, const setupOptions& opts, const cli::Args& args) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  VELMOR_ASSIGN(consentFile first, readConsentFile(where.consent));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  VELMOR_ASSIGN(std::vector<std::string> agents, setupAgents(opts.agent));
  VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, settled->apiURL, settled->profile));
  // consent.dir is copied rather than moved because the marker, initialised last, still reads it.
  setupRun r{.cmd = cmd,
             .settled = *settled,
             .opts = opts,
             .where = std::move(where),
             .consentDir = consent.dir,
             .first = std::move(first),
             .home = std::move(home),
             .agents = std::move(agents),
             .marker = hookOwnerMarker(consent.dir)};
  if (opts.uninstall) return uninstall(r);
  return install(r, args);
}

}  // namespace setup_command

std::unique_ptr<cli::Command> newSetupCommand() {
  auto cmd = std::make_unique<cli::Command>("setup [directories...]",
                                            "Approve repository uploads and install coding-agent hooks");
  cmd->args = cli::ArbitraryArgs;
  // The flags write through raw pointers into this object; the run closure shares ownership, which
  // keeps it alive as long as the command can run.
  auto opts = std::make_shared<setup_command::setupOptions>();
  cmd->Flags().BoolVar(&opts->yes, "yes", "", false,
                       "approve uploads and hook installation for the selected profile without prompting");
  cmd->Flags().BoolVar(&opts->browser, "browser", "", false,
                       "open browser setup for a human decision (also works from an agent)");
  cmd->Flags().BoolVar(&opts->noBrowser, "no-browser", "", false, "approve setup in the terminal instead of a browser");
  cmd->Flags().StringVar(&opts->agent, "agent", "", "codex", "install codex, claude, or both integrations");
  cmd->Flags().BoolVar(&opts->uninstall, "uninstall", "", false,
                       "remove this profile's CLI hooks and revoke upload consent");
  cmd->MarkFlagsMutuallyExclusive({"yes", "browser", "no-browser", "uninstall"});
  cmd->run = [opts](cli::Command& c, const cli::Args& args) { return setup_command::runSetupCommand(c, *opts, args); };
  return cmd;
}

// The descriptors are passed along with the streams because install decides by the input
// descriptor whether a person can answer at a terminal.
base::Status runSetup(cli::Command& caller, const std::vector<std::string>& options,
                      const std::vector<std::string>& directories) {
  std::unique_ptr<cli::Command> setup = newSetupCommand();
  setup->SetIn(&caller.InOrStdin(), caller.InFd());
  setup->SetOut(&caller.OutOrStdout(), caller.OutFd());
  setup->SetErr(&caller.ErrOrStderr(), caller.ErrFd());
  cli::Args args = options;
  // Directories are never read as options, whatever they start with.
  args.push_back("--");
  // Options {"--yes"} and directories {"-x"} become --yes -- -x, where -x is a directory.
  args.insert(args.end(), directories.begin(), directories.end());
  return setup->ExecuteContext(caller.Context(), args);
}

}  // namespace velmor::cmd
