// The agents' standing permission, settled at the end of an installer
// setup, to run the per-turn watcher's five control commands: Claude
// Code's allow rules and auto-mode rule in its settings.json (the entries
// we added recorded in the installer state, so a later run updates or
// withdraws exactly those), and Codex's scoped reviewer policy, inspected
// and decided per Codex home through `watch codex-policy` run as a child.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentfiles/spelled_json.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "installer/prompt.h"
#include "watch/agent_hook_state.h"

namespace velmor::installer {

// What the setup hands the permission steps.
struct ReviewPermissionInputs {
  std::string managerHome;     // directory of state.json
  std::string executable;      // the stable command path
  std::string claudeDecision;  // "allow", "decline" or "" (validated by the caller)
  std::string codexDecision;   // "allow", "decline" or ""
  std::string proposal;        // the reviewed Codex proposal digest
  bool interactive = false;    // asking is allowed
  std::string apiURL;
  // What `watch codex-policy` inherits (CODEX_HOME replaced per home).
  base::Environment env;
};

// The terminal the steps talk through: a note written as it is, and the
// four-way permission question, answering "allow", "decline" or "" (not
// now, or cancelled).
struct PermissionTerminal {
  std::function<base::Status(std::string_view text)> note;
  std::function<base::Result<std::string>(std::string_view question, std::string_view allowLabel,
                                          std::string_view details)>
      ask;
};
// The run's terminal: notes and menus on out, answers read through in
// (both must outlive the terminal).
PermissionTerminal promptTerminal(const base::Context& ctx, promptReader& in, int out);

// The installer state's claudeReviewPermission: the last applied decision
// and the entries of file's two allow lists that we added and still want.
struct npmClaudePermission {
  std::string decision;
  std::string file;
  std::vector<std::string> ownedRules;
  std::vector<std::string> ownedAutoRules;

  bool operator==(const npmClaudePermission&) const = default;
};
// The record as the state holds it: all four keys, in this order.
base::JSON EncodeClaudePermission(const npmClaudePermission& record);
// An absent (null) value is the empty record.
base::Result<npmClaudePermission> DecodeClaudePermission(const base::JSON& value);

// The Claude rules for a list of executable paths.
struct ClaudeRules {
  std::vector<std::string> allow;     // five per path
  std::vector<std::string> autoMode;  // the one auto-mode rule
};
base::Result<ClaudeRules> npmClaudeRules(const std::vector<std::string>& paths);

// The executable, and the path its links resolve to when that differs.
base::Result<std::vector<std::string>> npmExecutablePaths(const std::string& executable);

// One allow list of a settings section brought from the owned entries to
// the desired ones, the user's own entries kept in place. settings is
// changed in memory only.
struct ClaudeAllowMerge {
  std::vector<std::string> owned;  // the entries we own now
  bool changed = false;
};
base::Result<ClaudeAllowMerge> npmMergeClaudeAllow(agentfiles::SpelledJSON& settings, std::string_view section,
                                                   const std::vector<std::string>& defaults,
                                                   const std::vector<std::string>& owned,
                                                   const std::vector<std::string>& desired);

// Decides and applies the Claude permission for the Claude settings file
// (after the setup committed its state).
base::Status claudePermission(const base::Context& ctx, const std::string& settingsFile,
                              const ReviewPermissionInputs& in, const PermissionTerminal& term);

// One policy of `watch codex-policy`'s report, as far as it is read here.
struct npmCodexPolicy {
  std::string configPath;
  std::string extraPolicy;
  std::vector<std::string> changes;
  std::vector<std::string> installCommand;
};
struct npmCodexPolicyReport {
  std::vector<npmCodexPolicy> policies;
  std::string activation;
};
// The word after the first "--proposal" of an install command, or "".
std::string npmCodexProposal(const std::vector<std::string>& installCommand);

// Runs `watch codex-policy` for the Codex home of hooksFile: an inspection
// with an empty decision, else the decision on proposal.
base::Result<npmCodexPolicyReport> npmCodexPolicyCall(const base::Context& ctx, const std::string& hooksFile,
                                                      std::string_view decision, std::string_view proposal,
                                                      const ReviewPermissionInputs& in);

// Inspects and decides the reviewer policy of each Codex home, recording
// the allowed ones in the state's codexPolicies. state is the installer
// state as the setup committed it (its upload approval counts).
base::Status npmCodexPermissions(const base::Context& ctx, const std::vector<std::string>& hooksFiles,
                                 const watch::agentHookState& state, const ReviewPermissionInputs& in,
                                 const PermissionTerminal& term);

}  // namespace velmor::installer
