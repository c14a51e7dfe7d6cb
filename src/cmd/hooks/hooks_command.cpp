/*
 * Installs the review hook adapter into an agent's hook settings and reports the outcome as one
 * JSON object. Both the hooks command and its install sub-command end in the same install
 * function, which can also be called directly. That function opens the task store, works out which
 * executable the hook should run, optionally checks an onboarding task's consent and installs
 * Claude permissions, then writes the hooks and reads them back. A failing step ends the run
 * before the later ones, so the JSON is printed only after the hooks were verified.
 */
#include <chrono>
#include <string>

#include "base/json.h"
#include "cmd/hooks/hooks.h"
#include "cmd/root.h"
#include "hooks/hook_file.h"
#include "managed/claude_permissions.h"
#include "managed/consent.h"
#include "managed/dev_runtime.h"
#include "managed/hook_adapter.h"
#include "managed/identity.h"
#include "managed/runtime_home.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace hooks_command {
namespace {

constexpr std::string_view kInstalledAction =
    "Complete the agent's hook trust controls. Bind each task with prepare --session using that agent's actual "
    "session ID.";
// Replaces the usual action text when Claude hooks were installed without a task and its
// permissions are not yet configured.
constexpr std::string_view kSeparatePermissionsAction =
    "Hooks are installed. Review-command permissions remain separate; use the prepared task’s claude-permissions "
    "command only after authorization. Complete native hook trust controls separately.";

// The returned function holds its own share of the clock, so it stays usable after the settings
// object is gone. Without a configured clock it reads the system time.
std::function<base::Time()> clockOf(const Settled& settled) {
  std::shared_ptr<application::Clock> clock = settled.app.Dependencies().Clock;
  if (!clock) return [] { return base::Time::FromSys(std::chrono::system_clock::now()); };
  return [clock] { return application::WallNow(*clock); };
}

// The executable the installed line runs and whether it is a development
// build's staged copy: the global command under the runtime home, so that
// a hook keeps working across releases, unless the development runtime
// applies.
base::Result<managed::AdapterLine> adapterExecutable(const Settled& settled, const std::string& store_root) {
  // Only part of the line is filled in this function: the caller adds the agent and state
  // directory before turning it into a command.
  managed::AdapterLine line{.profile = settled.profile, .api = settled.apiURL};
  if (managed::DevelopmentRuntime(settled.env, settled.apiURLGiven, settled.profile)) {
    auto self = runtimeversion::executablePath(settled.env);
    if (!self || self->empty()) return base::Fail("cannot find executable path");
    // The hook line gets the path of the staged copy, not of the running executable.
    VELMOR_ASSIGN(line.executable, managed::StageDevelopmentBinary(*self, store_root));
    line.development = true;
    return line;
  }
  VELMOR_ASSIGN(std::string home, managed::ManagedRuntimeHome(settled.env));
  // For a runtime home of /home/me this gives /home/me/.local/bin/velmor. Nothing here checks that
  // the file exists.
  line.executable = paths::Join({home, ".local", "bin", "velmor"});
  return line;
}

// The onboarding task whose consent scopes the Claude permissions; they
// are installed only for the account that approved it.
base::Result<managed::ConsentEvidence> onboardingConsent(const base::Context& ctx, const Settled& settled,
                                                         const managed::Store& store, const std::string& handle,
                                                         const std::string& agent) {
  if (agent != "claude") return base::Fail("--task for hook permissions requires agent claude");
  VELMOR_ASSIGN(managed::Task task, store.Load(handle));
  // The task must match the agent, API address and profile of this very run and must not be
  // paused. These comparisons need just the loaded record, so they come before the account lookup.
  if (task.agent != agent || task.api != settled.apiURL || task.profile != settled.profile || task.paused) {
    return base::Fail("Claude onboarding task scope mismatch or paused");
  }
  VELMOR_ASSIGN(managed::AccountIdentity identity,
                managed::ManagedIdentity(ctx, storedCredentials(settled.app.Dependencies()), task));
  // A task no command has bound to an account yet takes this one, as the
  // task commands bind it; its consent is looked up under it.
  if (!task.account_id.empty() && identity.ID != task.account_id) {
    return base::Fail("Claude onboarding account changed");
  }
  // Sets the account on the local copy for the lookup that follows; this function does not save
  // the task.
  task.account_id = identity.ID;
  VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence, managed::SavedConsentEvidence(store.root, task));
  // The lookup itself can succeed and still find no consent, which is a separate case from the
  // error passed on by the line above.
  if (!evidence) {
    return base::Fail(
        "Claude onboarding needs current Velmor upload approval before installing review-command permissions");
  }
  return *evidence;
}

// Flag parsing writes into this object through pointers, and the run step reads it later, so each
// command shares ownership of its own instance with its run closure.
struct hooksOptions {
  std::string agent;
  std::string task;
};

}  // namespace
}  // namespace hooks_command

base::Status installAdapterHooks(const base::Context& ctx, const Settled& settled, const std::string& agent,
                                 const std::string& task, std::ostream& out) {
  using namespace hooks_command;
  // Rejects an unknown agent before the store is opened or anything is written.
  if (agent != "codex" && agent != "claude") return base::Fail(managed::ErrAdapterAgent());
  VELMOR_ASSIGN(std::string root, managed::OpenStore(settled.env));
  const managed::Store store{.root = root, .now = clockOf(settled)};
  VELMOR_ASSIGN(managed::AdapterLine line, adapterExecutable(settled, root));
  line.agent = agent;
  line.state = root;
  VELMOR_ASSIGN(std::string home, paths::HomeDir(settled.env));

  std::optional<managed::ConsentEvidence> evidence;
  // Without a task the evidence stays empty and no permissions are installed. With one, consent is
  // checked and permissions are installed before the hooks, so a failure in either leaves the hook
  // file untouched.
  if (!task.empty()) {
    VELMOR_ASSIGN(evidence, onboardingConsent(ctx, settled, store, task, agent));
    VELMOR_TRY(managed::InstallClaudePermissions(store, settled.env, &*evidence));
  }

  // Needs the completed line, with the agent and state root set above.
  VELMOR_ASSIGN(std::string command, managed::AdapterCommandLine(line));
  const std::string path = hooks::HookFile(home, agent, settled.env);
  VELMOR_TRY(hooks::Install(path, command, managed::kAdapterMarker, false));
  // Reads the file back instead of relying on the install call's success. Both a read error and a
  // false answer are failures, and the message tells them apart.
  auto installed = hooks::Installed(path, managed::kAdapterMarker);
  if (!installed || !*installed) {
    return base::Failf("verify installed hooks: installed=false: {}",
                       installed ? "an event has no adapter handler" : installed.error().message());
  }

  // Keys in byte order.
  base::JSON result = base::JSON::object();
  result["action"] = std::string(kInstalledAction);
  if (agent == "claude") {
    // Inspects the permissions even when this run installed none, so the report shows their
    // present state; the evidence is passed as null in that case.
    managed::ClaudePermissions permissions =
        managed::InspectClaudePermissions(settled.env, evidence ? &*evidence : nullptr);
    // A run with a task keeps the standard action text whatever state the permissions report.
    if (task.empty() && permissions.state != "configured") result["action"] = std::string(kSeparatePermissionsAction);
    result["claude_permissions"] = managed::ClaudePermissionsJSON(permissions);
  }
  result["config_path"] = path;
  // Stays false even after a verified install, because the agent's own hook trust controls still
  // have to be completed.
  result["hook_activated"] = false;
  result["state"] = "hooks_configured";
  out << base::Write(result) << "\n";
  out.flush();
  // Checked after the flush, so a failure that shows up only when buffered output is written is
  // still returned as an error. The hooks remain installed then.
  return out ? base::Ok() : base::Fail("write result");
}

std::unique_ptr<cli::Command> newHooksCommand(const base::Environment&) {
  using hooks_command::hooksOptions;
  auto cmd = std::make_unique<cli::Command>("hooks", "Install the thin managed task hook adapter");
  auto o = std::make_shared<hooksOptions>();
  cmd->Flags().StringVar(&o->agent, "agent", "", "codex", "codex or claude");
  cmd->Flags().StringVar(&o->task, "task", "", "",
                         "approved Claude onboarding task; also configures its review-command permissions");
  cmd->args = cli::NoArgs;
  cmd->run = [o](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    return installAdapterHooks(c.Context(), *settled, o->agent, o->task, c.OutOrStdout());
  };

  auto install = std::make_unique<cli::Command>(
      "install", "Install review hooks without changing upload permissions or native trust");
  // A separate options object, so an --agent value given to install does not mix with the parent
  // command's.
  auto io = std::make_shared<hooksOptions>();
  install->Flags().StringVar(&io->agent, "agent", "", "codex",
                             "codex or claude (select the agent whose hooks should be installed)");
  install->args = cli::NoArgs;
  install->run = [io](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    // The empty task means this form skips the consent check and installs no Claude permissions;
    // it has no --task flag.
    return installAdapterHooks(c.Context(), *settled, io->agent, "", c.OutOrStdout());
  };
  cmd->AddCommand(std::move(install));
  return cmd;
}

}  // namespace velmor::cmd
