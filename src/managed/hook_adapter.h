// The managed hook adapter: the thin handler a coding agent's hook settings
// run for managed tasks, the command line that installs it, whether it is
// installed for a task's agent (hook-setup readiness) and the user's
// recorded refusal of that installation.
//
// The adapter's handlers are told apart from every other handler in a
// settings file by one word, kAdapterMarker; the watch hook's handlers and
// foreign ones are never touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "managed/consent.h"
#include "managed/task.h"

namespace velmor::managed {

// The flag every adapter handler's command carries; it alone identifies
// the adapter's handlers in a hook settings file.
inline constexpr std::string_view kAdapterMarker = "--managed-task-adapter";

// "agent must be codex or claude".
const base::Error& ErrAdapterAgent();

// What the adapter command line is built from.
struct AdapterLine {
  // The executable the agent runs: the global command under the runtime
  // home, or a staged development executable.
  std::string executable;
  std::string profile;
  std::string api;
  // "codex" or "claude"; written unquoted, so nothing else is accepted.
  std::string agent;
  // Development runtime: the line starts with "env VELMOR_DEV_CLI=1 ".
  bool development = false;
  // The absolute store root given with --state; empty leaves it off.
  std::string state;
};

// One shell command line: [env VELMOR_DEV_CLI=1 ]'<exe>' --profile '<p>'
// --api-url '<url>' agent-hook --agent <agent> --managed-task-adapter
// [--state '<root>']. Every value but the agent is single-quoted, so none
// can end the word it stands in; the agent stands bare and so must be
// "codex" or "claude" (ErrAdapterAgent otherwise).
base::Result<std::string> AdapterCommandLine(const AdapterLine& line);

// The additional context an agent gets from a hook of a session no task is
// bound to: when to use managed reviews at all and how to prepare one,
// continuing the scope's one pending setup task when pending_setup names
// it. session, root and pending_setup appear as single-quoted words.
std::string UnboundSessionGuidance(std::string_view agent, std::string_view session, std::string_view root,
                                   std::string_view pending_setup);

// The readiness report task results and preflight give the agent.
struct HookSetup {
  // "configured", "missing" or "unreadable".
  std::string state;
  std::string config_path;
  // "unverified", "observed_for_task" or "disabled_by_host".
  std::string activation;
  // Only when missing: "pending", "declined" or "unreadable".
  std::string decision;
  std::string error;
  std::string action;
  std::vector<std::string> install_command;
  std::vector<std::string> decline_command;
};

template <class V, base::RecordOf<HookSetup> R>
void JSONFields(V& v, R& h) {
  v("state", h.state);
  v("config_path", h.config_path);
  v("activation", h.activation);
  v("decision", h.decision, base::kOmitEmpty);
  v("error", h.error, base::kOmitEmpty);
  v("action", h.action);
  v("install_command", h.install_command, base::kOmitEmpty);
  v("decline_command", h.decline_command, base::kOmitEmpty);
}

// The JSON object of a readiness report, members in the order above.
base::JSON HookSetupJSON(const HookSetup& setup);

// Whether the adapter is installed for every hook event of the task's
// agent, with the action the agent takes next and, while it is missing
// and not declined, the commands that install it or record a refusal
// (run by the running executable). Never fails: failures are reported
// inside the answer. Reads of the settings file are bounded and never
// wait on a FIFO.
HookSetup InspectHookSetup(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                           const base::Environment& env);

// <store>/hook-setup-decisions/<Digest(agent, settings file, setup scope)>:
// a decline holds for one agent, one settings file and one consent scope
// (ManagedSetupScope).
std::string HookSetupDecisionPath(std::string_view store_root, const ConsentEvidence& evidence,
                                  std::string_view settings_file, const Task& task);

// Records the user's refusal of the installation for the task's agent,
// its settings file and the evidence's scope; the home directory's error
// when there is none.
base::Status RecordHookSetupDecline(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                                    const base::Environment& env);
// Removes that record; a missing one is fine. Other failures read
// "clear hook setup decision: ...".
base::Status ClearHookSetupDecline(std::string_view store_root, const ConsentEvidence& evidence, const Task& task,
                                   const base::Environment& env);

}  // namespace velmor::managed
