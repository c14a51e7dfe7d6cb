// The one JSON object every prepare and task command prints for the coding
// agent: the task's state, what is settled, and the next step both as
// ready-made argument lists and as text. The key order below is the
// printed format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "ferrowick/notices.h"
#include "ferrowick/notices_json.h"
#include "ferrowick/workspace.h"
#include "managed/dev_runtime.h"
#include "managed/task.h"

namespace velmor::managed {

// Help for an agent whose sandbox blocks the service's host.
struct NetworkAccess {
  std::string required_host;
  std::string settings_url;
  std::string docs_url;
  // A shell line naming the program by its command name.
  std::string retry_command;
};

// The records that settings offers of other parts put into a result are
// carried as the JSON those parts build (each absent until its part
// fills it): hook_setup, claude_permissions, local_setup,
// codex_policy_status, codex_review_policy, bootstrap_updates, consent.
struct TaskResult {
  std::string display_markdown;
  bool browser_opened = false;
  std::vector<std::string> policy_resume_command;
  std::optional<base::JSON> local_setup;
  bool attention_required = false;
  std::string action;
  std::optional<base::JSON> hook_setup;
  std::optional<base::JSON> claude_permissions;
  std::vector<ferrowick::ClientNotice> notices;
  std::optional<NetworkAccess> network_access;
  bool anonymous = false;
  std::string review_not_required;
  bool no_changes = false;
  std::optional<base::JSON> codex_policy_status;
  std::optional<base::JSON> codex_review_policy;
  std::vector<base::JSON> bootstrap_updates;
  std::optional<base::JSON> consent;
  std::string state;
  std::string task;
  std::string release;
  std::string instructions;
  std::vector<std::string> wait_command;
  std::string review_instructions;
  std::optional<ferrowick::WorkspaceReview> review;
  std::string url;
  std::string error;
  bool software_ready = false;
  bool authenticated = false;
  bool upload_approved = false;
  bool hook_activated = false;
  // Keyed "<review id>:<lead id>"; printed in key order.
  std::map<std::string, Response> responses;
  int64_t deferred = 0;
  std::string update_available;
  bool prompt_truncated = false;
  int64_t submitted_prompt_runes = 0;
  Capabilities capabilities;
  std::vector<std::string> portable_setup_command;
};

// The most prompt a submission carries, in code points.
inline constexpr int64_t kMaxSubmittedPromptRunes = 4000;

// The base result of a task: its stage as the state, its review and the
// responses to it, the next step for the review stages, and the portable
// setup offer. Reads CODEX_INTERNAL_ORIGINATOR_OVERRIDE of env and, for
// the offer, the task's executable (TaskBinary).
TaskResult ResultFor(const Task& task, const base::Environment& env);

// The printed form: one compact object, "<", ">" and "&" escaped, and a
// newline.
std::string EncodeResult(const TaskResult& result);

template <class V, base::RecordOf<NetworkAccess> R>
void JSONFields(V& v, R& n) {
  v("required_host", n.required_host);
  v("settings_url", n.settings_url, base::kOmitEmpty);
  v("docs_url", n.docs_url);
  v("retry_command", n.retry_command);
}

template <class V, base::RecordOf<TaskResult> R>
void JSONFields(V& v, R& r) {
  v("display_markdown", r.display_markdown, base::kOmitEmpty);
  v("browser_opened", r.browser_opened, base::kOmitEmpty);
  v("policy_resume_command", r.policy_resume_command, base::kOmitEmpty);
  v("local_setup", r.local_setup, base::kOmitEmpty);
  v("attention_required", r.attention_required, base::kOmitEmpty);
  v("action", r.action, base::kOmitEmpty);
  v("hook_setup", r.hook_setup, base::kOmitEmpty);
  v("claude_permissions", r.claude_permissions, base::kOmitEmpty);
  v("notices", r.notices, base::kOmitEmpty);
  v("network_access", r.network_access, base::kOmitEmpty);
  v("anonymous", r.anonymous, base::kOmitEmpty);
  v("review_not_required", r.review_not_required, base::kOmitEmpty);
  v("no_changes", r.no_changes, base::kOmitEmpty);
  v("codex_policy_status", r.codex_policy_status, base::kOmitEmpty);
  v("codex_review_policy", r.codex_review_policy, base::kOmitEmpty);
  v("bootstrap_updates", r.bootstrap_updates, base::kOmitEmpty);
  v("consent", r.consent, base::kOmitEmpty);
  v("state", r.state);
  v("task", r.task, base::kOmitEmpty);
  v("release", r.release, base::kOmitEmpty);
  v("instructions", r.instructions, base::kOmitEmpty);
  v("wait_command", r.wait_command, base::kOmitEmpty);
  v("review_instructions", r.review_instructions, base::kOmitEmpty);
  v("review", r.review, base::kOmitEmpty);
  v("url", r.url, base::kOmitEmpty);
  v("error", r.error, base::kOmitEmpty);
  v("software_ready", r.software_ready);
  v("authenticated", r.authenticated);
  v("upload_approved", r.upload_approved);
  v("hook_activated", r.hook_activated);
  v("responses", r.responses, base::kOmitEmpty);
  v("deferred", r.deferred);
  v("update_available", r.update_available, base::kOmitEmpty);
  v("prompt_truncated", r.prompt_truncated);
  v("submitted_prompt_runes", r.submitted_prompt_runes);
  v("capabilities", r.capabilities);
  v("portable_setup_command", r.portable_setup_command, base::kOmitEmpty);
}

}  // namespace velmor::managed
