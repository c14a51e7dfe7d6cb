// What an agent reads from a hook of a session no task is bound to. The
// text runs on every hook of every unbound session, so it says when not to
// use managed reviews as plainly as how to start one.
#include <string>

#include "hooks/hypotheses.h"
#include "managed/hook_adapter.h"

namespace velmor::managed {
namespace hook_adapter_guidance {
namespace {

// The fragments are joined with no separator, so each ends in a space unless it closes the text.
// This one is left out once a setup is pending.
constexpr std::string_view kScope =
    "Apply Velmor only to coding tasks or explicitly requested setup or review. ";

constexpr std::string_view kReadOnly =
    "For exploration-only or read-only requests, do not run preflight, prepare a task, or offer setup or upgrades "
    "merely because this hook fired. ";

constexpr std::string_view kBeforeEdits =
    "Before any authorized source edit, including a fix discovered during investigation, run the review workflow; "
    "honour explicit no-edit requests. ";

constexpr std::string_view kSandbox =
    "A private-state file-system restriction is not a user or reviewer denial: request normal host approval once for "
    "the same command when sandbox access is needed. If that request is explicitly denied, stop only the Velmor "
    "operation and continue already-authorized coding and tests unless the user required review first; report the "
    "operation, the actual denial reason and the exact terminal recovery command; preserve the task and its "
    "baseline; do not retry an explicit refusal; do not ask whether to continue coding.";

}  // namespace
}  // namespace hook_adapter_guidance

// Puts the fixed fragments around commands built for this session. session, root and pending_setup
// go through shellWord so that each stays one word when the agent runs the command: it's becomes
// 'it'"'"'s'. agent is inserted bare, so it has to be a plain name such as codex.
std::string UnboundSessionGuidance(std::string_view agent, std::string_view session, std::string_view root,
                                   std::string_view pending_setup) {
  using namespace hook_adapter_guidance;
  const std::string s = hooks::shellWord(session);
  const std::string r = hooks::shellWord(root);
  const std::string a(agent);
  std::string out;
  // An empty pending_setup means no setup waits for an answer; otherwise it is the handle of the
  // setup task to continue.
  if (pending_setup.empty()) {
    out += kScope;
    out += kReadOnly;
    out += kBeforeEdits;
    // HANDLE stays a literal placeholder: the handle comes from the user's message, which this
    // function does not receive.
    out += "For a coding task, Velmor is not prepared for this session. If the user supplied an existing task "
           "handle, first resume it with `velmor prepare --task HANDLE --session " +
           s + "`; do not create a replacement task for recovery. ";
    out += "For a new coding task, read the installed bootstrap and attempt `velmor prepare --agent " + a +
           " --session " + s + " --repo " + r + "` early, including the actual user request with --prompt. ";
  } else {
    out += kReadOnly;
    out += kBeforeEdits;
    // Here the handle is known and goes into the command. A setup reply resumes that task, while
    // the coding request below gets a task of its own, so the two commands must not be merged.
    out += "For an installation or approval reply, continue the existing setup with `velmor prepare --task " +
           hooks::shellWord(pending_setup) + " --session " + s + "`. ";
    out += "For a new coding request, start its own task with `velmor prepare --agent " + a + " --session " + s +
           " --repo " + r + " --prompt USER_REQUEST`. Keep setup-only tasks separate from coding reviews. ";
  }
  out += kSandbox;
  return out;
}

}  // namespace velmor::managed
