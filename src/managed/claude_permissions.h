// Claude Code review-command permissions: the six allow rules for our own
// readiness and review commands and one classifier policy per upload
// consent, which we own in the user's Claude settings file. Inspection and
// proposals never fail (their errors become the "unreadable" state or an
// `error` member); installation writes the settings compare-and-swap and
// records what it added in an ownership receipt, so that an onboarding
// reset removes exactly that and nothing the user wrote. Record names and
// keys here are an on-disk format shared by every release.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "managed/consent.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// The allow rules we install into permissions.allow, in this order.
inline constexpr std::array<std::string_view, 6> kClaudeReviewRules = {
    "Bash(velmor preflight *)",     "Bash(velmor prepare *)",      "Bash(velmor task submit *)",
    "Bash(velmor task status *)",   "Bash(velmor task respond *)", "Bash(velmor task finish *)",
};

// The compact scope of a consent every scoped setup decision is keyed by:
// {"Account","Repository","Service","Profile","Agent","AllRepositories"},
// always all six, HTML-safe escaped.
std::string ManagedSetupScope(const ConsentEvidence& evidence);

// The classifier policy of a consent's scope: a title line, the scope and
// the fixed rules paragraph, without a final line break.
std::string ClaudeClassifierPolicy(const ConsentEvidence& evidence);

// Whether text is exactly a policy ClaudeClassifierPolicy generates for
// some Claude scope (and so ours to remove).
bool RecognizedClaudeClassifierPolicy(std::string_view text);

// What an inspection or proposal reports to agents (key order is the
// output's).
struct ClaudePermissions {
  std::string config_path;
  // "missing", "configured", "denied" or "unreadable".
  std::string state;
  std::vector<std::string> rules;
  std::vector<std::string> changes;
  std::string activation;
  std::string error;
  std::vector<std::string> denied_rules;
  // "pending" or "declined", proposals only.
  std::string decision;
  std::vector<std::string> install_command;
  std::vector<std::string> decline_command;
  std::string action;
  std::string classifier_policy;
};

template <class V, base::RecordOf<ClaudePermissions> R>
void JSONFields(V& v, R& p) {
  v("config_path", p.config_path);
  v("state", p.state);
  v("rules", p.rules);
  v("changes", p.changes);
  v("activation", p.activation);
  v("error", p.error, base::kOmitEmpty);
  v("denied_rules", p.denied_rules, base::kOmitEmpty);
  v("decision", p.decision, base::kOmitEmpty);
  v("install_command", p.install_command, base::kOmitEmpty);
  v("decline_command", p.decline_command, base::kOmitEmpty);
  v("action", p.action, base::kOmitEmpty);
  v("classifier_policy", p.classifier_policy, base::kOmitEmpty);
}

// The report as the JSON object results carry.
base::JSON ClaudePermissionsJSON(const ClaudePermissions& p);

// claude-permissions/<Digest(settings path)>.json: what we added to one
// settings file.
struct ClaudePermissionReceipt {
  std::string config_path;
  std::vector<std::string> added;
  std::vector<std::string> added_policies;
};

template <class V, base::RecordOf<ClaudePermissionReceipt> R>
void JSONFields(V& v, R& r) {
  v("config_path", r.config_path);
  v("added", r.added);
  v("added_policies", r.added_policies, base::kOmitEmpty);
}

// <CLAUDE_CONFIG_DIR>/settings.json made absolute, else
// <home>/.claude/settings.json.
base::Result<std::string> ClaudePermissionPath(const base::Environment& env);

// The settings file as read: raw is absent when the file does not exist;
// settings is always an object whose "permissions" is an object.
struct ClaudeSettings {
  std::optional<std::string> raw;
  base::JSON settings;
  std::vector<std::string> allow;
};

// Reads the settings file without following a link at it or its parent,
// bounded and without waiting on a FIFO.
base::Result<ClaudeSettings> ReadClaudePermissionConfig(const std::string& path);

// The inspection, with or without the consent whose classifier policy is
// checked too.
ClaudePermissions InspectClaudePermissions(const base::Environment& env, const ConsentEvidence* evidence);

// <store>/claude-permission-decisions/<Digest(settings path NUL agent NUL scope)>
base::Result<std::string> ClaudePermissionDecisionPath(const Store& store, const base::Environment& env,
                                                       const ConsentEvidence& evidence, const Task& task);

// Records the user's explicit decline at a decision path.
base::Status RecordClaudePermissionDecline(const std::string& decision_path);

// The proposal for a task: the inspection and, while something is missing,
// the recorded decision and the commands that install or decline.
ClaudePermissions ProposedClaudePermissions(const Store& store, const base::Environment& env,
                                            const ConsentEvidence& evidence, const Task& task);

// Replaces path with next only while it still holds expected.
using ClaudeSettingsWriter = std::function<base::Status(const std::string& path, std::string_view expected,
                                                        std::string_view next, mode_t mode)>;
using ClaudeReceiptWriter = std::function<base::Status(const std::string& path, const ClaudePermissionReceipt&)>;

// Installs the six rules and, with a consent, its classifier policy, under
// the settings file's try-lock; writes nothing when all is in place.
base::Status InstallClaudePermissionsWithWriters(const Store& store, const base::Environment& env,
                                                 const ClaudeSettingsWriter& write_settings,
                                                 const ClaudeReceiptWriter& write_receipt,
                                                 const ConsentEvidence* evidence);

// The same with the program's writers: the guarded compare-and-swap file
// writer and the state store's record writer.
base::Status InstallClaudePermissions(const Store& store, const base::Environment& env,
                                      const ConsentEvidence* evidence);

// claude-permissions/<Digest(settings path)>.json under the store root.
std::string ClaudePermissionReceiptPath(std::string_view store_root, std::string_view settings_path);

}  // namespace velmor::managed
