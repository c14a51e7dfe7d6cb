/*
 * Reports whether the adapter's handlers are present in an agent's hook settings, builds the
 * command line those handlers run, and keeps the user's refusal as a small file under the store
 * root. InspectHookSetup starts from an "unreadable" report and hands it to Configured or Missing,
 * which overwrite the parts they can settle. Missing looks up the refusal that
 * RecordHookSetupDecline writes and ClearHookSetupDecline removes. These three share no memory,
 * just the path from HookSetupDecisionPath, so they must feed it the same agent, settings file and
 * consent scope.
 */
#include "managed/hook_adapter.h"

#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/json.h"
#include "base/userfile.h"
#include "hooks/hook_file.h"
#include "hooks/hypotheses.h"
#include "managed/claude_permissions.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace hook_adapter {
namespace {

// Part of the path of each saved refusal: with another name here, refusals already on disk are no
// longer found and the installation is offered again.
constexpr std::string_view kDecisionsDir = "hook-setup-decisions";
constexpr std::string_view kDeclined = "declined";
// A Claude settings file is read again only for its one top-level switch;
// the hook layer refuses anything larger anyway.
constexpr std::size_t kMaxSettingsBytes = 16 * 1024 * 1024;

// InspectHookSetup puts this text in the report first, so it is what the agent reads after an
// early return that sets no action of its own.
constexpr std::string_view kUnreadableAction =
    "Report hook configuration errors without changing trust or upload consent.";

constexpr std::string_view kConfiguredAction =
    "Velmor hook definitions are installed, but native trust is not proven. When the harness reports untrusted "
    "hooks, prompt the user to review and trust them through its native /hooks controls, and remind once per new "
    "session while they stay untrusted, even after an earlier session declined. Never edit trust records or retry a "
    "refused trust in the same session. Otherwise report hook activation as unverified until a real callback is "
    "observed.";

// Starts with a space because Configured appends it to kConfiguredAction; the same holds for
// kClaudeMissingAction, which follows kMissingAction.
constexpr std::string_view kCodexApprovalAction =
    " In the onboarding completion message, say explicitly: \"Velmor hooks are installed; to enable them, open "
    "/hooks or Review hooks in Codex, inspect the four Velmor entries, then choose Allow all (or allow the entries "
    "you want).\" Installation is separate from native approval: do not click approval controls or edit trust "
    "records for the user.";

constexpr std::string_view kClaudeDisabledAction =
    "Velmor hook definitions are installed, but Claude settings switch all hooks off (disableAllHooks). Ask the user "
    "once this session whether they want to enable the hooks through /hooks, and remind again in a later session "
    "while they stay disabled. Preserve a no for the rest of this session. Do not change disableAllHooks or trust "
    "records without the user's explicit authorization. Continue permitted per-call reviews.";

constexpr std::string_view kDeclinedAction =
    "The user declined this scoped hook installation. Preserve that choice across tasks and upgrades; do not ask "
    "again unless the user revisits it. Continue permitted per-call reviews.";

constexpr std::string_view kDecisionUnreadableAction =
    "The saved hook-installation decision could not be read. Report the error and preserve settings; do not "
    "re-offer installation until the decision can be inspected.";

constexpr std::string_view kMissingAction =
    "Velmor hooks are missing for this agent. Offer their installation during onboarding or an upgrade unless it is "
    "already authorized or was explicitly declined. After the user accepts, execute install_command and verify that "
    "hook_setup reports configured. After an explicit decline, execute decline_command; silence is not a decline. "
    "Preserve unrelated hooks and native trust controls. For Claude, an accepted setup also installs its six scoped "
    "readiness and review-command permission rules. Upload consent stays separate.";

constexpr std::string_view kClaudeMissingAction =
    " If Claude blocks the installation as self-modification or a settings change, stop the blocked operation and "
    "offer the user this command to run in their own terminal: velmor hooks install --agent claude. It installs "
    "hooks only; review permissions and native trust stay separate. After the user runs it, rerun preflight to "
    "verify the installation. Do not retry through another agent tool or disguise the settings change.";

// The comparison is exact, so "Codex" or an empty name is refused. AdapterCommandLine relies on
// this to write the agent without quotes.
bool ValidAgent(std::string_view agent) { return agent == "codex" || agent == "claude"; }

// Whether a Claude settings file switches every hook off. A file that does
// not read or decode says nothing: Installed reported on it already.
bool ClaudeHooksDisabled(const std::string& path) {
  auto read = base::ReadUserFile(path, kMaxSettingsBytes);
  if (!read || !read->exists) return false;
  auto doc = base::Parse(read->data);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("disableAllHooks");
  // Only a JSON true counts. A missing key, the string "true" or the number 1 gives false, and the
  // type test comes first so that get<bool> runs on a boolean alone.
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// Builds an argument list, one element per argument, with no shell quoting, unlike
// AdapterCommandLine. Code that joins it into a shell line has to quote the elements itself.
std::vector<std::string> HookSetupCommand(const std::string& exe, const Task& task, std::string_view choice) {
  return {exe, "--api-url", task.api, "--profile", task.profile, "task", "hook-setup", task.handle, std::string(choice)};
}

// Later checks override earlier ones. Needs out.config_path to be set already, since the Claude
// check reads that file.
void Configured(HookSetup& out, const Task& task) {
  out.state = "configured";
  out.action = std::string(kConfiguredAction);
  if (task.agent == "codex" && !task.hook_activated) out.action += kCodexApprovalAction;
  if (task.hook_activated) out.activation = "observed_for_task";
  // Comes last because a switch that is off now outweighs a callback seen earlier: a claude task
  // with hook_activated set and disableAllHooks true first gets "observed_for_task" and ends as
  // "disabled_by_host", with the action replaced and not extended.
  if (task.agent == "claude" && ClaudeHooksDisabled(out.config_path)) {
    out.activation = "disabled_by_host";
    out.action = std::string(kClaudeDisabledAction);
  }
}

// Settles the decision before building any command, so a declined or unreadable decision returns
// with both command lists empty and they stay out of the JSON. Needs out.config_path, which is
// part of the decision's key.
void Missing(HookSetup& out, std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
             const base::Environment& env) {
  out.state = "missing";
  out.decision = "pending";
  auto recorded = watch::ReadBytes(HookSetupDecisionPath(store_root, evidence, out.config_path, task));
  // A file that does not exist is the normal case of a user who has not refused, and goes on as
  // "pending". Other read errors stop here, because offering the installation could override a
  // refusal that cannot be seen.
  if (!recorded && !base::IsNotExist(recorded.error())) {
    out.decision = "unreadable";
    out.error = recorded.error().message();
    out.action = std::string(kDecisionUnreadableAction);
    return;
  }
  if (recorded) {
    auto doc = base::Parse(*recorded);
    if (doc && doc->is_string() && doc->get<std::string>() == kDeclined) {
      out.decision = "declined";
      out.action = std::string(kDeclinedAction);
      return;
    }
  }
  auto exe = runtimeversion::executablePath(env);
  // Without an executable path there is no command to offer. The report keeps state "missing" and
  // decision "pending", and its action is still the one InspectHookSetup began with.
  if (!exe || exe->empty()) {
    out.error = "cannot find executable path";
    return;
  }
  out.install_command = HookSetupCommand(*exe, task, "--allow");
  out.decline_command = HookSetupCommand(*exe, task, "--decline");
  // Set after both commands are filled, since the text tells the agent to execute them by field
  // name.
  out.action = std::string(kMissingAction);
  if (task.agent == "claude") out.action += kClaudeMissingAction;
}

}  // namespace
}  // namespace hook_adapter

const base::Error& ErrAdapterAgent() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const base::Error err = base::Error::Sentinel("agent must be codex or claude");
  return err;
}

base::Result<std::string> AdapterCommandLine(const AdapterLine& line) {
  // Checked before any text is built, because the agent is the one caller-supplied value added
  // below without shellWord.
  if (!hook_adapter::ValidAgent(line.agent)) return base::Fail(ErrAdapterAgent());
  std::string out = line.development ? "env VELMOR_DEV_CLI=1 " : "";
  out += hooks::shellWord(line.executable);
  out += " --profile " + hooks::shellWord(line.profile);
  out += " --api-url " + hooks::shellWord(line.api);
  out += " agent-hook --agent " + line.agent;
  out += " ";
  out += kAdapterMarker;
  // With an empty state the flag is dropped as well; a bare --state would be left without its
  // value.
  if (!line.state.empty()) out += " --state " + hooks::shellWord(line.state);
  return out;
}

base::JSON HookSetupJSON(const HookSetup& setup) { return base::EncodeValue(setup); }

HookSetup InspectHookSetup(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                           const base::Environment& env) {
  HookSetup out{.state = "unreadable",
                .activation = "unverified",
                .action = std::string(hook_adapter::kUnreadableAction)};
  auto home = paths::HomeDir(env);
  if (!home) {
    out.error = home.error().message();
    return out;
  }
  // Stored before the check so that a failed one still names the settings file, and because both
  // branches below read it.
  out.config_path = hooks::HookFile(*home, task.agent, env);
  // Has three outcomes: an error keeps "unreadable", true leads to Configured and false to
  // Missing.
  auto installed = hooks::Installed(out.config_path, kAdapterMarker);
  if (!installed) {
    out.error = installed.error().message();
    return out;
  }
  if (*installed) {
    hook_adapter::Configured(out, task);
  } else {
    hook_adapter::Missing(out, store_root, evidence, task, env);
  }
  return out;
}

// The task adds only its agent to the key, so two codex tasks with the same settings file and
// scope share one decision. Hashing turns the key into a fixed 64 hex digits, so slashes in the
// settings path cannot add directories. Changing the parts or their order orphans the saved
// decisions.
std::string HookSetupDecisionPath(std::string_view store_root, const ConsentEvidence& evidence,
                                  std::string_view settings_file, const Task& task) {
  const std::string scope = ManagedSetupScope(evidence);
  return paths::Join({store_root, hook_adapter::kDecisionsDir,
                      base::Sha256Hex(watch::Key({task.agent, settings_file, scope}))});
}

base::Status RecordHookSetupDecline(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                                    const base::Environment& env) {
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  // Derives the settings file with the same HookFile call as InspectHookSetup; a different path
  // here would give another digest, and the refusal would go unnoticed.
  const std::string path = HookSetupDecisionPath(store_root, evidence, hooks::HookFile(home, task.agent, env), task);
  return watch::Write(path, std::string(hook_adapter::kDeclined));
}

base::Status ClearHookSetupDecline(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                                   const base::Environment& env) {
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  const std::string path = HookSetupDecisionPath(store_root, evidence, hooks::HookFile(home, task.agent, env), task);
  // ENOENT counts as success, so clearing twice, or with nothing recorded, is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Wrap(base::Error::Errno("remove", path, errno), "clear hook setup decision"));
  }
  return base::Ok();
}

}  // namespace velmor::managed
