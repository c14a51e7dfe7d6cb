/*
 * Sets a repository up for review by a coding agent, refreshes a running watcher, or reports
 * whether the agent's hooks are live. runOnboard resolves the settings, session and repository
 * root once into an onboardRun and passes it to refresh, checkHooks or setup. The first two answer
 * with a single JSON object; setup writes guidance for the agent or user, which can include the
 * command line that leads back to checkHooks. The modes find each other's records through the same
 * state directory, repository root and session, so a check must run with the values that setup
 * used.
 */
#include "cmd/onboard/onboard.h"
#include "cmd/onboard/onboard_reset.h"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/settled.h"
#include "cmd/standard_input.h"
#include "cmd/watch/background_watch.h"
#include "cmd/watch/onboarding.h"
#include "cmd/watch/setup.h"
#include "cmd/watch/status.h"
#include "git/root.h"
#include "hooks/agent_instructions.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/agent_activation.h"
#include "watch/task_handoff.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace onboard_command {
namespace {

// The strings get their defaults when the flags are registered, such as "codex" for the agent. An
// empty session can mean either not given or given as empty; runOnboard tells the two apart.
struct onboardFlags {
  std::string repo;
  std::string agent;
  std::string session;
  bool taskStdin = false;
  bool resume = false;
  bool refresh = false;
  bool restart = false;
  bool checkHooks = false;
};

// What every mode starts from.
struct onboardRun {
  // These three are references into runOnboard's call, so an onboardRun must not be kept beyond
  // it.
  cli::Command& cmd;
  const Settled& settled;
  const onboardFlags& flags;
  std::string agent;
  // May be empty; checkHooks refuses that, while setup goes on with different guidance.
  std::string session;
  std::string root;

  const base::Environment& env() const { return settled.env; }
  const base::Context& ctx() const { return cmd.Context(); }
  std::ostream& out() const { return cmd.OutOrStdout(); }

  // Prefers the application's clock, so that a replaced clock also governs the times handed to the
  // activation and handoff records.
  base::Time now() const {
    if (auto clock = settled.app.Dependencies().Clock) return base::Time::FromSys(clock->Now());
    return base::Time::FromSys(std::chrono::system_clock::now());
  }

  // Inspects again on each call, on its own copy of the App. A result is a snapshot: setup relies
  // on this to remember the state before its changes.
  base::Result<watchStatus> status() const {
    application::App app = settled.app;
    return inspectWatch(ctx(), app, env(), settled.apiURL, settled.profile, root);
  }

  // Depends on the environment, service address and profile but not on the root, which is why the
  // calls that use this directory are given the root as well.
  base::Result<std::string> stateDirectory() const {
    VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env(), settled.apiURL, settled.profile));
    return where.state;
  }
};

// One compact object with sorted keys and the markup characters escaped,
// as agents parse it.
void printJSON(std::ostream& out, const base::JSON& value) {
  out << base::Write(value, {.escape_html = true, .sort_keys = true, .newline = true});
}

std::string boolText(bool value) { return value ? "true" : "false"; }

base::Status refresh(const onboardRun& r) {
  if (r.flags.taskStdin || r.flags.restart) {
    return base::Fail("--refresh cannot be combined with --task-stdin or --restart");
  }
  VELMOR_ASSIGN(watchStatus status, r.status());
  // Comes before the watcher is touched, so a refresh cannot stand in for the approval step.
  if (!status.approved) return base::Fail("refresh requires existing approval; run normal onboarding first");
  VELMOR_ASSIGN(std::string state, r.stateDirectory());
  // The replacement keeps the old process's working directory and directories, while the address
  // and profile come from this run. False means that no watcher was refreshed; that is reported as
  // "not_running" and still counts as success.
  VELMOR_ASSIGN(bool refreshed, refreshManagedWatch(r.ctx(), state, [&](const watch::watchProcess& old) {
                  return startManagedWatch(r.ctx(), r.env(),
                                           {.state = state,
                                            .workingDirectory = old.working_directory,
                                            .api = r.settled.apiURL,
                                            .profile = r.settled.profile,
                                            .directories = old.directories});
                }));
  printJSON(r.out(), base::JSON{{"status", refreshed ? "refreshed" : "not_running"}});
  return base::Ok();
}

base::Status checkHooks(const onboardRun& r) {
  if (r.session.empty()) return base::Fail("--check-hooks requires a current session ID");
  VELMOR_ASSIGN(std::string state, r.stateDirectory());
  VELMOR_ASSIGN(watchStatus status, r.status());
  auto hooks = status.hooks_installed.find(r.agent);
  // An agent without an entry counts as one without hooks.
  const bool hooksInstalled = hooks != status.hooks_installed.end() && hooks->second;
  // Needs all four at once; an approved watcher that is paused, for example, is not ready.
  const bool ready = status.approved && !status.paused && status.running && hooksInstalled;

  // Claude's answer is the status alone. When setup is not ready the activation record is not
  // consulted, so an earlier successful activation cannot hide a stopped watcher.
  if (r.agent == "claude") {
    std::string result = ready ? watch::ClaudeActivationStatus(state, r.root, r.session, r.now()) : "setup_unavailable";
    printJSON(r.out(), base::JSON{{"status", result}});
    return base::Ok();
  }
  // The activation result is only a starting point, and the repository's state may override it
  // below. With everything ready, "Starting" turns "ready" into "pending", while a result other
  // than "ready" is kept as it is. A status outside the three listed gives "error" whatever the
  // activation said.
  auto [result, detail] = watch::CodexActivationStatus(state, r.root, r.session, r.now());
  const std::string& repoStatus = status.repository_status;
  const bool usable = repoStatus == "Watching" || repoStatus == "Inactive" || repoStatus == "Starting";
  if (!ready || !usable) {
    result = "error";
    // Lists each condition with its value, because "error" alone would not show which one failed.
    detail = fmt::format(
        "Repository setup unavailable (approved={}, paused={}, hooks_installed={}, watcher_running={}, "
        "repository_status={})",
        boolText(status.approved), boolText(status.paused), boolText(hooksInstalled), boolText(status.running),
        base::Quote(repoStatus));
  } else if (result == "ready" && repoStatus != "Watching") {
    result = "pending";
    detail = fmt::format("Waiting for this approved checkout to become active (repository_status={}).",
                         base::Quote(repoStatus));
  }
  printJSON(r.out(), base::JSON{{"detail", detail}, {"repository", r.root}, {"session", r.session}, {"status", result}});
  // Success even when the status is "error": the command did its job of reporting, so callers must
  // read the JSON and not the exit status.
  return base::Ok();
}

// The line that runs this mode again for the agent. Every value is quoted:
// a profile or service address is as much the user's text as the root.
std::string hookCheckLine(const onboardRun& r) {
  // The agent goes in unquoted because runOnboard admits only two plain words. Both callers make
  // sure that the session is not empty, as the check would refuse it.
  return fmt::format("{} --profile {} --api-url {} onboard --repo {} --agent {} --session {} --check-hooks",
                     hookQuote(runtimeversion::invokedAs()), hookQuote(r.settled.profile),
                     hookQuote(r.settled.apiURL), hookQuote(r.root), r.agent, hookQuote(r.session));
}

base::Status runOnboardingStep(const onboardRun& r) {
  // Runs the watch setup as a command inside this process, with this command's streams and
  // descriptors, so its input and output stay with the caller's.
  std::unique_ptr<cli::Command> step = newOnboardingWatchCommand();
  step->SetIn(&r.cmd.InOrStdin(), r.cmd.InFd());
  step->SetOut(&r.cmd.OutOrStdout(), r.cmd.OutFd());
  step->SetErr(&r.cmd.ErrOrStderr(), r.cmd.ErrFd());
  cli::Args args{"--agent=" + r.agent, "--browser"};
  if (r.flags.resume) args.push_back("--resume");
  // The root is never read as an option, whatever it starts with.
  args.push_back("--");
  args.push_back(r.root);
  return step->ExecuteContext(r.ctx(), args);
}

// The branches are tried in order and one applies. Claude with a session can be verified live;
// Codex on the desktop is approved in the app; Codex in a terminal may need a restart; Claude
// without a session cannot be confirmed. What is left is Codex in a terminal that needs no
// restart. restartNeeded can be true for Claude too, but only the Codex branch acts on it.
base::Status printGuidance(const onboardRun& r, const std::string& state, bool restartNeeded, bool desktop,
                           const std::optional<std::string>& task) {
  std::ostream& out = r.out();
  if (r.agent == "claude" && !r.session.empty()) {
    // The record is begun before the check line is printed, so the check has something to look up
    // for the same state, root and session. No task is passed as empty text.
    VELMOR_TRY(watch::BeginClaudeActivation(state, r.root, r.session, task.value_or(""), r.now()));
    out << "\nClaude can load these hooks without restarting. After this command returns, verify actual hook "
           "delivery with:\n"
        << hookCheckLine(r) << "\n"
        << "Continue when status is ready; no restart or extra trust prompt is needed. If waiting_for_hooks, check "
           "once more after the next tool result. If still unconfirmed, inspect /hooks and any workspace trust or "
           "managed-policy restrictions; do not assume a restart is required.\n";
  } else if (desktop) {
    out << "\nStay in this Codex desktop chat. Review and approve Velmor's hooks using Review hooks beside the "
           "composer, or open Settings > Hooks if that button is not visible.\n"
        << fmt::format("After approving, send {} in this chat so Velmor can verify live hook delivery. The watcher is "
                       "running. Hook activation remains unverified until a current-session callback is received.\n",
                       base::Quote(watch::kTaskResumeMessage));
    if (task) out << "Your task is saved. The trusted hook restores it when you send that message in this chat.\n";
  } else if (r.agent == "codex" && restartNeeded) {
    // The text depends on whether a task was saved, but the resume command is the same: the hook
    // supplies the task, not the command line.
    out << fmt::format(
               "\nOne restart left. {}\n1. Copy the command below.\n2. Exit {} with Ctrl+C until you reach your "
               "terminal.\n3. Paste and run:\n",
               task ? "Your task is saved." : "Your conversation stays in Codex.", "Codex")
        << "\n"
        << onboardingResumeCommand(r.root, r.agent, r.session) << "\n\n"
        << "Review and trust the Velmor hooks when prompted. The watcher is already running; the trusted hook "
           "supplies your saved task. Do not run setup again after resuming.\n";
  } else if (r.agent == "claude") {
    out << "Claude hooks are configured. A session ID was not supplied, so live delivery cannot be confirmed. "
           "Inspect /hooks if feedback does not arrive; restart only if the definitions have not loaded.\n";
  } else {
    out << "Velmor is configured and the watcher is running. Hook trust remains a user choice; continue your task.\n";
  }
  return base::Ok();
}

base::Status setup(const onboardRun& r) {
  // The request is read and checked before anything changes: a refused
  // one must not leave a half-done setup behind.
  std::optional<std::string> task;
  if (r.flags.taskStdin) {
    // The bound is one above the limit, which leaves room to tell a request that just fits from
    // one that is too long.
    VELMOR_ASSIGN(std::string request, readBoundedInput(r.cmd.InOrStdin(), watch::kTaskInputBytes + 1));
    VELMOR_ASSIGN(task, watch::TaskRequest(r.session, request));
  }
  // Must come before the onboarding step. Afterwards the hooks could already be installed, and the
  // code below could no longer tell that the running agent started without them.
  VELMOR_ASSIGN(watchStatus before, r.status());
  VELMOR_TRY(runOnboardingStep(r));

  const bool desktop = r.agent == "codex" && codexDesktopSession(r.env());
  auto hooks = before.hooks_installed.find(r.agent);
  const bool hadHooks = hooks != before.hooks_installed.end() && hooks->second;
  // In a terminal, hooks that were already there and no --restart give false; missing hooks or
  // --restart give true. A desktop session gives false even with --restart.
  const bool restartNeeded = !desktop && (r.flags.restart || !hadHooks);

  VELMOR_ASSIGN(std::string state, r.stateDirectory());
  // Saved only once the onboarding step has succeeded, and before the guidance tells the user that
  // the task is saved.
  if (task) VELMOR_TRY(watch::SaveTaskHandoff(state, r.root, r.session, *task, r.now()));
  VELMOR_TRY(hooks::EnsureAgentInstructions(r.root, r.agent));
  VELMOR_TRY(printGuidance(r, state, restartNeeded, desktop, task));

  // Follows the guidance for desktop and terminal Codex alike. Claude's check line was already
  // printed by printGuidance.
  if (r.agent == "codex" && !r.session.empty()) {
    r.out() << "Verify live Codex hooks for this repository and session with:\n"
            << hookCheckLine(r) << "\n"
            << "Continue when status is ready, even if the hook returned no chat message. If pending, run one "
               "read-only tool in this repository and check once more. Report any error without repeating hook "
               "approval solely because of silence.\n";
  }
  return base::Ok();
}

base::Status runOnboard(cli::Command& cmd, const onboardFlags& flags) {
  // Checked before settings are loaded. Later code tells the agents apart by these exact words and
  // puts the name into a command line unquoted.
  if (flags.agent != "codex" && flags.agent != "claude") return base::Fail("--agent must be codex or claude");
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  std::string session = flags.session;
  // Applies only when --session is absent: an explicit empty value stays empty even if the
  // variable is set. Claude has no such default.
  if (flags.agent == "codex" && !cmd.Flags().Changed("session")) session = settled->env.Get("CODEX_THREAD_ID");
  VELMOR_ASSIGN(std::string root, git::Root(cmd.Context(), settled->env, flags.repo));
  const onboardRun r{.cmd = cmd,
                     .settled = *settled,
                     .flags = flags,
                     .agent = flags.agent,
                     .session = std::move(session),
                     .root = std::move(root)};
  // The order matters little here, since newOnboardCommand declares --refresh and --check-hooks
  // mutually exclusive.
  if (flags.refresh) return refresh(r);
  if (flags.checkHooks) return checkHooks(r);
  return setup(r);
}

}  // namespace
}  // namespace onboard_command

std::unique_ptr<cli::Command> newOnboardCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("onboard", "Set up repository reviews and preserve a task across hook installation");
  cmd->args = cli::NoArgs;
  // The flag set writes into this struct through raw pointers, and the run closure shares its
  // ownership, so the struct lives as long as the closure does.
  auto flags = std::make_shared<onboard_command::onboardFlags>();
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->repo, "repo", "", ".", "repository to review");
  f.StringVar(&flags->agent, "agent", "", "codex", "coding agent: codex or claude");
  f.StringVar(&flags->session, "session", "", "", "current coding-agent session (Codex defaults to CODEX_THREAD_ID)");
  f.BoolVar(&flags->taskStdin, "task-stdin", "", false, "read the original task from stdin for hook activation or restart");
  f.BoolVar(&flags->resume, "resume", "", false, "explicitly resume a paused legacy watcher");
  f.BoolVar(&flags->refresh, "refresh", "", false, "gracefully refresh a running managed watcher after a CLI update");
  f.BoolVar(&flags->restart, "restart", "", false,
            "Codex: the CLI was installed during this turn and needs fresh prompt capture");
  f.BoolVar(&flags->checkHooks, "check-hooks", "", false, "verify live Codex or Claude hooks without changing setup");
  // Declared in pairs and not as one group, because setup's own flags may be combined: --resume,
  // --restart and --task-stdin together are allowed.
  for (const char* other : {"task-stdin", "restart", "refresh", "resume"}) {
    cmd->MarkFlagsMutuallyExclusive({"check-hooks", other});
  }
  for (const char* other : {"resume", "restart", "task-stdin"}) cmd->MarkFlagsMutuallyExclusive({"refresh", other});
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return onboard_command::runOnboard(c, *flags); };
  cmd->AddCommand(newOnboardResetCommand());
  return cmd;
}

// For root /src/app, agent codex and session abc this gives, quoting aside: cd /src/app && codex
// resume abc, followed by the resume message. The && keeps the agent from starting in the wrong
// directory if cd fails. Any agent other than "claude" is treated as Codex.
std::string onboardingResumeCommand(const std::string& root, const std::string& agent, const std::string& session) {
  std::string resume;
  if (agent == "claude") {
    // Without a session ID the agent is asked for its latest conversation, which need not be the
    // one that ran the setup.
    resume = session.empty() ? "claude --continue" : "claude --resume " + hookQuote(session);
  } else {
    resume = session.empty() ? "codex resume --last" : "codex resume " + hookQuote(session);
  }
  return "cd " + hookQuote(root) + " && " + resume + " " + hookQuote(watch::kTaskResumeMessage);
}

}  // namespace velmor::cmd
