// What one pass of the hook handler knows about its event while its steps
// run (internal to the handler's files).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "hooks/handler.h"
#include "hooks/hook_input.h"
#include "watch/hook_diagnostics.h"
#include "watch/records.h"
#include "watch/store_json.h"
#include "watch/turn.h"

namespace velmor::hooks {

inline constexpr std::string_view kPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kStop = "Stop";

struct hookEvent {
  const base::Context& ctx;
  const std::string& dir;
  const HookOptions& opts;
  HookInput in;
  // The event name as received (the output and the diagnostic keep it).
  std::string received;
  std::string agent;
  watch::Owner owner;
  watch::hookDiagnostic diag;
  std::string turnPath;

  std::string repository;
  std::optional<base::Error> resolveErr;
  bool approved = false;

  base::JSON output = base::JSON::object();
  // The context a PreToolUse hands the agent (a waiting review context, a
  // recovery notice) and the update offer appended to it.
  std::string preContext;
  std::string upgradeNotice;
  // The tool call left nothing new to review.
  bool noNewChange = false;
  // The capture stage was reached: the exit step of tool events runs.
  bool exitArmed = false;
  // The handler waited for a review (its deadline then marks the service
  // not ready).
  bool waited = false;
  // Lead responses were read back from the tool response.
  bool responsesRecorded = false;

  base::Time now() const;
  // Whether the event's repository is approved and not removed (the removal
  // is asked only of an allowed checkout: it may cost a git).
  bool repositoryApproved() const;
  const base::Environment& env() const { return opts.env; }
  bool is(std::string_view event) const { return in.Event == event; }
  // Replaces the output with the context shape.
  void context(std::string_view event, std::string_view text) { output = contextDecision(event, text); }
};

// The two texts joined by a blank line, trimmed.
std::string joinNotice(std::string_view a, std::string_view b);

// Runs fn under the named lock, trying a busy lock again every 5 ms for
// up to a second.
base::Status coverageLocked(const base::Context& ctx, const std::string& dir, std::string_view name,
                            const std::function<base::Status()>& fn);

// Removes the operations other turns of session left unfinished in the
// repository (its lock held by the caller). A state record that does not
// decode is set aside and noted in aside when given.
base::Status retireInterruptedTurn(const std::string& dir, const std::string& repository, const std::string& session,
                                   const std::string& turn, std::optional<watch::setAsideRecord>* aside = nullptr);

// Records, once, in the hook diagnostics under the event "StateRecovery",
// that the repository's state record did not decode and was set aside.
void noteSetAsideState(hookEvent& ev, const std::string& repository, const watch::setAsideRecord& aside);

// Tool-call steps.
void preparePreToolUse(hookEvent& ev);
// Capture and state update; false when the event ends here.
bool captureToolCall(hookEvent& ev);
// The exit step of tool events.
void toolExitStep(hookEvent& ev);

// Prompt submission.
void submitPrompt(hookEvent& ev, const watch::Turn& record);

// Tool calls without a repository; each returns its notice or "".
std::string recordUnresolvedOperation(hookEvent& ev);
std::string reconcileUnresolvedOperation(hookEvent& ev);
std::string unresolvedCoverageNotice(const base::Context& ctx, const std::string& dir, const std::string& turnPath,
                                     const std::string& session, const std::string& turn);

// Random 26-character base32 text.
base::Result<std::string> randomTurnID();

}  // namespace velmor::hooks
