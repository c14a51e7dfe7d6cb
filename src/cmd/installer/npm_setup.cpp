/*
 * Carries out an npm installation from inside the native executable and reports to the launcher
 * with one JSON result on standard output. Control passes from the agent choice through upload
 * approval, if need be by a browser login in a child process, to the skills installer, the commit
 * of hooks and state, and last the permission steps of each agent. One lock covers the run from
 * its start, while a second one covers only the commit, which first makes sure that the state is
 * still the one read at the beginning. Prompts go to standard error to keep them out of the
 * result.
 */
#include "cmd/installer/npm_setup.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "agentfiles/guarded_file.h"
#include "base/json.h"
#include "base/poller.h"
#include "base/process.h"
#include "base/stream_write.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/userfile.h"
#include "cmd/installer/npm_setup_run.h"
#include "cmd/watch/watch_credentials.h"
#include "installer/agent_hooks.h"
#include "installer/npm_lock.h"
#include "installer/prompt.h"
#include "installer/review_permissions.h"
#include "installer/skill_install.h"
#include "managed/codex_policy.h"
#include "paths/paths.h"
#include "watch/watch_env.h"

namespace velmor::cmd {
namespace npm_setup {
namespace {

// The Codex configuration beside each Codex hooks file, read as its
// reviewer-policy step will read it: one that does not decode, or that
// the step could not give back to its owner when it may write it, fails
// the run before anything is committed, not after the hooks are in place.
base::Status checkCodexConfigs(const std::vector<std::string>& hooksFiles, bool mayWrite) {
  for (const std::string& file : hooksFiles) {
    // Going up from the file itself names its directory: "/h/.codex/hooks.json/.." cleans to
    // "/h/.codex", which gives "/h/.codex/config.toml".
    const std::string config = paths::Join({paths::Clean(file + "/.."), "config.toml"});
    auto read = base::ReadUserFile(config, agentfiles::kMaxGuardedFileBytes);
    if (!read) return base::Failf("inspect or apply Codex reviewer policy for {}: {}", file, read.error().message());
    if (auto policy = managed::CodexExtraPolicy(read->data); !policy) {
      return base::Failf("inspect or apply Codex reviewer policy for {}: read Codex reviewer policy: {}", file,
                         policy.error().message());
    }
    if (mayWrite) VELMOR_TRY(base::CheckReplaceable(*read));
  }
  return base::Ok();
}

bool validMode(const std::string& mode) { return mode == "install" || mode == "onboard" || mode == "update"; }

// Scheme and host: the API URL cut before its third "/".
std::string serviceOrigin(const std::string& api) {
  size_t at = std::string::npos;
  for (int i = 0, from = 0; i < 3; ++i, from = static_cast<int>(at) + 1) {
    at = api.find('/', from);
    if (at == std::string::npos) return api;
  }
  return api.substr(0, at);
}

// True if uploads were approved for all repositories at exactly this API URL. The URLs are
// compared as plain strings, so another spelling of the same address does not match, and a grant
// with a zero approval time counts as not approved.
bool hasGlobalGrant(const watch::agentHookState& view, const std::string& api) {
  for (const watch::agentUploadGrant& g : view.Grants) {
    if (g.Scope == "global" && g.API == api && !g.ApprovedAt.IsZero()) return true;
  }
  return false;
}

// The file this process runs, as the kernel knows it: what the launcher
// verified is what is copied, whatever path started us.
std::optional<std::string> runningExecutable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminating null and does not report a cut result, so one that fills all 4096
  // bytes may be incomplete and is refused; the longest path accepted is 4095 bytes. The test of
  // the first byte admits absolute paths only.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Status writeResult(cli::Command& cmd, const base::JSON& result) {
  return base::WriteAll(cmd.OutOrStdout(), base::Write(result, {.escape_html = false}) + "\n");
}

// Cancelling is not an error: once the line is written this returns success, and the launcher
// learns of it from the status field. The callers use it only before the commit.
base::Status printCanceled(cli::Command& cmd) {
  base::JSON r = base::JSON::object();
  r["status"] = "canceled";
  return writeResult(cmd, r);
}

base::Status note(std::ostream& err, std::string_view text) {
  return base::WriteAll(err, text);
}

// The device login in the browser, run as ourselves. Its standard output
// joins our standard error: standard output is the launcher's result.
base::Status browserApproval(const base::Context& ctx, std::ostream& errOut, const std::vector<std::string>& argv,
                             std::vector<std::string> env) {
  base::ChildOptions opts;
  opts.argv = argv;
  opts.env = std::move(env);
  opts.stdin_mode = base::Stdio::kInherit;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kInherit;
  // The login reads the terminal; it stays in the terminal's foreground.
  opts.own_group = false;
  VELMOR_ASSIGN(base::Child child, base::Child::Start(ctx, opts));
  base::UniqueFd out = child.Take(base::Stream::kStdout);
  char buf[4096];
  for (;;) {
    // A bare read would block without regard to the context, so the wait that knows about it comes
    // before each one.
    VELMOR_TRY(base::WaitReadable(ctx, out.get()));
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the writing side of the pipe is closed; from here the child's exit decides
    // the outcome.
    if (n <= 0) break;
    // Passed on piece by piece as it arrives, because the user has to see what the login prints
    // while it is still waiting for them.
    VELMOR_TRY(base::WriteAll(errOut, std::string_view(buf, static_cast<size_t>(n))));
  }
  VELMOR_ASSIGN(base::ChildExit exit, child.Wait(ctx));
  // Looked at before the exit code, since a child ended by a signal has no exit code of its own.
  if (exit.signal != 0) return base::Failf("signal: {}", exit.signal);
  if (exit.exit_code != 0) return base::Failf("exit status {}", exit.exit_code);
  return base::Ok();
}

// What the browser approval needs from the setup run. The three pointers borrow objects held by
// runNPMSetup and are followed unchecked, so they must be set and must outlive the call.
struct approvalInputs {
  const base::Environment* env;
  const watch::watchEnvironment* file;
  const watch::agentHookState* view;
  std::string apiURL;
  std::string running;
};

// Sends the user to the browser to approve uploads; the configuration
// directory whose login now serves the API URL.
base::Result<std::string> approveInBrowser(cli::Command& cmd, const approvalInputs& in) {
  const base::Environment& env = *in.env;
  // A token from the directory lookup or from the process environment stops the run before the
  // login is started. In the second test a value made only of blanks counts as unset.
  if (!watch::watchEnvironmentValue(*in.file, env, "VELMOR_TOKEN").empty() ||
      !base::TrimSpace(env.Get("VELMOR_TOKEN")).empty()) {
    return base::Fail("unset VELMOR_TOKEN before browser approval");
  }
  const std::string routed = watch::watchEnvironmentValue(*in.file, env, "VELMOR_API_URL");
  // Resolves the API once more as if --api-url had not been given. If the directory sets a URL
  // that leads elsewhere, approving now would connect a service other than the one its reviews go
  // to.
  auto [withoutFlag, checked] = watch::agentHookAPI("", routed, in.view->API);
  if (checked && withoutFlag != in.apiURL && !routed.empty()) {
    return base::Fail("this directory routes Velmor reviews to a different service; check .velmor.env");
  }
  VELMOR_ASSIGN(watchCredentials where, watchCredentialProfile(cmd, env, in.apiURL, *in.file, *in.view));
  // The child gets the API URL and profile as arguments and the configuration directory through
  // its environment, so its login lands in the directory that this function returns.
  const std::vector<std::string> argv = {in.running, "--api-url", in.apiURL, "--profile", where.profile,
                                         "login",    "--device",  "--review-uploads"};
  std::ostream& errOut = cmd.ErrOrStderr();
  base::Status st = browserApproval(cmd.Context(), errOut, argv,
                                    base::EnvSet(env.Entries(), "VELMOR_CONFIG_DIR", where.directory));
  if (!st) return base::Wrapped(st.error(), "browser approval failed");
  return where.directory;
}

// Runs the setup in an order that puts refusals first: flags, agent choice, approval and
// configuration checks all precede the skills installer, and the hooks follow only after that. The
// permission steps come after the commit, so their failures leave the hooks installed.
base::Status runNPMSetup(cli::Command& cmd, const base::Environment& env, npmSetupOptions o) {
  const base::Context& ctx = cmd.Context();
  std::ostream& errOut = cmd.ErrOrStderr();
  // Checked before anything else because the lock and state paths are built from the home; a
  // relative one would depend on the directory the launcher was started in.
  if (!o.home.starts_with("/") || !o.executable.starts_with("/") || !validMode(o.mode)) {
    return base::Fail("invalid npm setup invocation");
  }
  // Keeps two setups of the same home from interleaving. It is released explicitly on the last
  // line, so that a failed release fails the run.
  VELMOR_ASSIGN(installer::npmLock installLock, installer::npmSetupLock(paths::Join({o.home, "install"})));

  // This snapshot serves twice: the choices below start from it, and the commit compares it with
  // the state on disk at that time.
  VELMOR_ASSIGN(installer::npmSetupState state, installer::readNPMSetupState(o.home));
  VELMOR_ASSIGN(watch::agentHookState view, state.consent());
  std::vector<std::string> saved;
  VELMOR_TRY(state.get("agents", saved));
  // An update uses the saved list as it stands and other modes may offer it as the preselection,
  // so an unknown name ends the run here, even if flags would have replaced the list.
  for (const std::string& agent : saved) {
    if (agent != "claude" && agent != "codex") return base::Failf("invalid saved agent {}", base::Quote(agent));
  }

  const int inFd = cmd.InFd();
  // The launcher's word is not enough: the prompts read this process's own input, which must be a
  // terminal too.
  const bool interactive = o.interactive && inFd >= 0 && ::isatty(inFd) == 1;
  installer::promptReader reader(inFd);
  const auto onPath = [&env](const std::string& name) { return static_cast<bool>(base::LookPath(name, env.Entries())); };
  const auto pick = [&](const std::vector<std::string>& preselected) {
    return installer::pickNPMSetupAgents(ctx, preselected, reader, STDERR_FILENO);
  };
  // Whether `pick` is called at all depends on mode and flags; an update, --no-hooks or an
  // explicit --agent does without it.
  auto picked = setupAgents(o, saved, interactive, onPath, pick);
  if (!picked && picked.error().Is(installer::ErrSetupCanceled())) return printCanceled(cmd);
  if (!picked) return base::Fail(picked.error());
  const std::vector<std::string> agents = std::move(*picked);
  const auto selected = [&agents](std::string_view a) { return std::find(agents.begin(), agents.end(), a) != agents.end(); };

  // A decision for an agent that is not selected is refused, not ignored: --agent codex together
  // with a Claude decision fails here, before anything is installed.
  if (!o.claudeDecision.empty() && !selected("claude")) {
    return base::Fail("--claude-review-permission requires selecting claude");
  }
  if (!o.codexDecision.empty() && !selected("codex")) return base::Fail("--reviewer-policy requires selecting codex");
  for (const std::string& d : {o.claudeDecision, o.codexDecision}) {
    if (!d.empty() && d != "allow" && d != "decline") return base::Fail("invalid reviewer decision");
  }
  if (!o.skillSource.empty() &&
      (!o.skillSource.starts_with("/") ||
       !installer::npmSkillExists(paths::Join({o.skillSource, "skills", "velmor", "SKILL.md"})))) {
    return base::Fail("--skill-source must be an absolute local checkout containing skills/velmor/SKILL.md");
  }

  VELMOR_ASSIGN(std::string cwd, paths::Absolute("."));
  VELMOR_ASSIGN(watch::watchEnvironment file, watch::directoryWatchEnvironment(ctx, env, cwd));
  VELMOR_ASSIGN(std::string apiFlag, cmd.ParsedFlags().GetString("api-url"));
  auto [apiURL, apiChecked] = watch::agentHookAPI(apiFlag, watch::watchEnvironmentValue(file, env, "VELMOR_API_URL"),
                                                   view.API);
  VELMOR_TRY(apiChecked);

  auto running = runningExecutable();
  if (!running) return base::Fail("cannot find executable path");

  // An update neither asks for approval nor records a new one, so --approve-uploads has no effect
  // there.
  bool uploads = o.approveUploads && o.mode != "update";
  const bool globalGrant = hasGlobalGrant(view, apiURL);
  // An install with codex selected, no global grant and no --approve-uploads needs approval. The
  // same run with the flag, with a grant for this API URL or with no agents does not.
  const bool approvalNeeded = o.mode != "update" && !globalGrant && !uploads && !agents.empty();
  bool browser = false;
  if (approvalNeeded && !interactive) {
    return base::Fail(
        "Upload approval is required; run setup in a terminal or pass --approve-uploads if you approve the uploads");
  }
  if (approvalNeeded) {
    VELMOR_TRY(note(errOut, fmt::format("Velmor sends source snapshots, task context, and finding decisions with "
                                        "explanations to {} for all repositories it reviews.\n",
                                        serviceOrigin(apiURL))));
    VELMOR_TRY(note(errOut, "If you’re using SSH, open the printed link on another device.\n"));
    auto choice = installer::choose(ctx, reader, STDERR_FILENO, "Connect your Velmor account",
                                    {{"browser", "Open browser"}, {"exit", "No, exit setup"}}, 0);
    if (!choice && choice.error().Is(installer::ErrSetupCanceled())) return printCanceled(cmd);
    if (!choice) return base::Fail(choice.error());
    if (*choice == "exit") return printCanceled(cmd);
    // Picking the browser stands for the approval itself. Setting `uploads` this early is
    // harmless, because a failed login returns before the commit that records it.
    browser = true;
    uploads = true;
  }

  // The directory's own setting holds unless a browser login took place; then the directory
  // holding the new login replaces it, so that the commit gets the one that works for this API
  // URL.
  std::string configDir = watch::watchEnvironmentValue(file, env, "VELMOR_CONFIG_DIR");
  if (browser) {
    VELMOR_ASSIGN(configDir, approveInBrowser(cmd, {&env, &file, &view, apiURL, *running}));
  }

  VELMOR_ASSIGN(installer::npmSettings settings, installer::npmAgentSettings(agents, env));
  // Unusable settings end the run here, before skills or hooks are touched.
  VELMOR_TRY(settings.validate());
  // The Codex step inspects the configuration whenever the committed state
  // holds an upload approval for Codex, which it will when this run
  // approves or an earlier one did.
  if (selected("codex") && (uploads || watch::agentHookConsent(apiURL, "codex", "", view))) {
    // Writing is possible if the decision is "allow" or a terminal can still ask for one. Without
    // a terminal, "decline" or no decision leaves the files unwritten, so they need only decode.
    VELMOR_TRY(checkCodexConfigs(settings.hook_files["codex"], o.codexDecision == "allow" || interactive));
  }

  bool skillInstalled = false;
  // Written by the task below and read by the commit. It is declared ahead of the task group so
  // that it outlives it, and it stays empty when the skills installer is skipped.
  npmBinaryReadAhead ahead;
  // Only onboarding may skip the installer, and only if no local source was named and the selected
  // agents already have the skill. An install or an update runs it even then, which refreshes what
  // is there.
  if (o.mode != "onboard" || !o.skillSource.empty() || !settings.skillPresent()) {
    const installer::SkillOptions skill{.skill_source = o.skillSource,
                                        .default_skill_source = o.defaultSkillSource,
                                        .skills_npm_option = o.skillsNPMOption,
                                        .node = o.node,
                                        .npm = o.npm};
    // The executables activation hashes are read meanwhile: the skills
    // installer runs for a second, the hashing for tens of milliseconds
    // that would otherwise follow it. Without a thread activation reads
    // them itself.
    base::TaskGroup beside(ctx);
    (void)beside.Spawn([&](const base::Context& c) {
      ahead = readNPMBinaryAhead(c, *running, o);
      return base::Ok();
    });
    VELMOR_TRY(installer::installNPMSkill(ctx, env, agents, skill));
    // Must come before `ahead` is used: until the task has ended, its thread may still be writing
    // there.
    VELMOR_TRY(beside.Wait());
    skillInstalled = true;
  }
  // Asked again even after the installer has succeeded, since its success alone does not show that
  // the selected agents received the skill.
  if (!settings.skillPresent()) return base::Fail("the skills installer did not install Velmor for the selected agents");

  {
    // Taken only now, so that the state is not locked through prompts, a browser login and the
    // skills installer. The price is that it may have changed meanwhile, hence the second read and
    // the comparison: committing over a newer state would lose the choices in it.
    VELMOR_ASSIGN(installer::npmLock stateLock, installer::npmSetupLock(paths::Join({o.home, "state.json"})));
    VELMOR_ASSIGN(installer::npmSetupState now, installer::readNPMSetupState(o.home));
    if (!(now == state)) return base::Fail("installer state changed during setup; retry to use the latest choices");
    npmCommitContext run{.options = &o,
                         .view = view,
                         .globalGrant = globalGrant,
                         .skillInstalled = skillInstalled,
                         .skillDirs = settings.skill_dirs,
                         .running = *running,
                         .ahead = &ahead};
    const installer::HookOptions hookOptions{.executable = o.executable, .manager_home = o.home};
    // A callback, so that the commit itself runs the hook installation, on the state it passes in.
    run.installHooks = [&](installer::npmSetupState& s) { return settings.installHooks(hookOptions, s); };
    base::Status committed = commitNPMSetup(state, agents, apiURL, configDir, uploads, run);
    // Both outcomes are collected before either is returned: the lock is released even if the
    // commit failed, and the commit's error is the one reported if both fail.
    base::Status released = stateLock.release();
    VELMOR_TRY(committed);
    VELMOR_TRY(released);
  }

  const installer::ReviewPermissionInputs inputs{.managerHome = o.home,
                                                 .executable = o.executable,
                                                 .claudeDecision = o.claudeDecision,
                                                 .codexDecision = o.codexDecision,
                                                 .proposal = o.proposal,
                                                 .interactive = interactive,
                                                 .apiURL = apiURL,
                                                 .env = env};
  const installer::PermissionTerminal terminal = installer::promptTerminal(ctx, reader, STDERR_FILENO);
  if (selected("claude")) {
    const auto& files = settings.hook_files["claude"];
    // Claude's permission step gets only the first settings file and is skipped if there is none;
    // the Codex step below gets its whole list.
    if (!files.empty()) {
      if (auto st = installer::claudePermission(ctx, files.front(), inputs, terminal); !st) {
        return base::Wrapped(st.error(), "hooks installed; Claude review permissions not applied");
      }
    }
  }
  if (selected("codex")) {
    // Read from `state` again because `view` dates from before the commit and cannot show an
    // approval given in this run.
    VELMOR_ASSIGN(watch::agentHookState committed, state.consent());
    if (auto st = installer::npmCodexPermissions(ctx, settings.hook_files["codex"], committed, inputs, terminal); !st) {
      return base::Wrapped(st.error(), "hooks installed; Codex reviewer policy not applied");
    }
  }

  base::JSON result = base::JSON::object();
  // With --no-hooks the list is empty, and the run still counts as configured.
  result["agents"] = agents;
  result["status"] = "configured";
  VELMOR_TRY(writeResult(cmd, result));
  return installLock.release();
}

}  // namespace
}  // namespace npm_setup

std::unique_ptr<cli::Command> newNPMSetupCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("npm-setup", "Run the native installer from the npm launcher");
  auto o = std::make_shared<npmSetupOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->mode, "mode", "", "", "install, onboard or update");
  f.StringVar(&o->home, "manager-home", "", "", "installer state directory");
  f.StringVar(&o->executable, "executable", "", "", "stable CLI path");
  f.StringVar(&o->version, "release-version", "", "", "verified native version");
  f.StringVar(&o->source, "release-source", "", "", "verified native source");
  f.StringVar(&o->digest, "release-sha256", "", "", "verified native SHA-256");
  f.StringVar(&o->packageVersion, "package-version", "", "", "npm package version");
  f.StringVar(&o->node, "node", "", "", "bootstrap Node executable");
  f.StringVar(&o->npm, "npm", "", "", "npm CLI script");
  f.StringVar(&o->defaultSkillSource, "default-skill-source", "", "", "pinned skill source");
  f.StringVar(&o->skillsNPMOption, "skills-npm-option", "", "", "skills CLI npm package or fixture prefix");
  f.StringVar(&o->skillSource, "skill-source", "", "", "local skill checkout");
  f.StringVar(&o->agents, "agent", "", "", "comma-separated agent selection");
  f.StringVar(&o->claudeDecision, "claude-review-permission", "", "", "scoped Claude permission decision");
  f.StringVar(&o->codexDecision, "reviewer-policy", "", "", "scoped Codex policy decision");
  f.StringVar(&o->proposal, "reviewer-policy-proposal", "", "", "reviewed Codex proposal digest");
  f.BoolVar(&o->noHooks, "no-hooks", "", false, "CLI-only installation");
  f.BoolVar(&o->approveUploads, "approve-uploads", "", false, "approve Velmor uploads");
  f.BoolVar(&o->interactive, "interactive", "", false, "bootstrap has an interactive terminal");
  cmd->args = cli::NoArgs;
  // The environment is captured by value because the closure runs after this function has
  // returned.
  cmd->run = [o, env](cli::Command& c, const cli::Args&) {
    npmSetupOptions opts = *o;
    // Whether the flag was passed matters, not only its value: outside updates and --no-hooks, an
    // empty --agent is refused, while leaving it out falls back to saved or detected agents.
    opts.agentsGiven = c.Flags().Changed("agent");
    return npm_setup::runNPMSetup(c, env, std::move(opts));
  };
  return cmd;
}

}  // namespace velmor::cmd
