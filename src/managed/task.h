// The managed task record: everything a later task command needs, kept in
// one JSON file per task because the agent holds no state between its
// short calls. The key order below is the stored format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ferrowick/workspace.h"

namespace velmor::managed {

inline constexpr int64_t kTaskSchema = 2;

// "invalid task handle".
const base::Error& ErrInvalidHandle();

// Whether handle is 48 lower-case hex digits, the only form that may name
// a file.
bool ValidHandle(std::string_view handle);

// 24 bytes of the system's random source as 48 lower-case hex digits.
base::Result<std::string> NewHandle();

// A skill wrapper's update policy (the checks come with the wrappers).
struct Policy {
  int64_t bootstrap_protocol = 0;
  std::string update_policy;
  std::string version;
  int64_t delay_hours = 0;

  bool operator==(const Policy&) const = default;
};

// The installed skill wrapper whose policy chose a task's release.
struct Bootstrap {
  std::string path;
  std::string scope;
  Policy policy;
  std::string revision;
  std::string cli_range;
};

// What the agent's harness offers the task.
struct Capabilities {
  bool hooks = false;
  bool persistent_processes = false;
  bool durable_storage = false;
  bool browser_callback = false;
  std::string session_id;
};

// The agent's answer to one lead of a review.
struct Response {
  std::string lead_id;
  std::string status;
  std::string reason;
  std::optional<bool> agrees;
  bool sent = false;
};

struct Task {
  bool onboarding_pending = false;
  std::string runtime_home;
  int64_t schema = 0;
  std::string handle;
  std::string repo;
  std::string repository_id;
  std::string api;
  std::string profile;
  std::string agent;
  std::string offered_release;
  std::string release;
  Bootstrap bootstrap;
  Capabilities capabilities;
  std::string base;
  std::string prompt;
  std::string purpose;
  std::string account_id;
  bool portable = false;
  bool portable_approved = false;
  bool portable_declined = false;
  base::Time created;
  base::Time updated;
  std::string stage;
  int64_t revision = 0;
  std::optional<ferrowick::WorkspaceSubmission> submission;
  std::optional<ferrowick::WorkspaceReview> review;
  std::string reviewed_tree;
  // Keyed "<review id>:<lead id>".
  std::map<std::string, Response> responses;
  bool paused = false;
  std::string last_error;
  bool no_changes = false;
  bool hook_activated = false;
  std::string installation_id;
  std::string installation_attempt_id;

  // The bytes Load read or Save last wrote, so that a save which changes
  // nothing but `updated` writes nothing: hooks save on every tool call,
  // and a record may hold a diff of many megabytes. Not part of the form.
  std::shared_ptr<const std::string> stored_form;
  // Loaded without the submission's diffs (Store::LoadWithoutJournal), or
  // only as far as the submission (Store::LoadHead); not part of the form.
  bool journal_omitted = false;
  bool head_only = false;
  // For a task without its journal: the bytes the file held, or Save last
  // wrote, with the journal strings cut to "" (as LoadWithoutJournal reads
  // them), so that a save can take the journal from the file as written.
  std::shared_ptr<const std::string> omitted_form;
};

// The template every new task starts from: schema 2, durable storage, the
// "preparing" stage.
Task NewTask();

template <class V, base::RecordOf<Policy> R>
void JSONFields(V& v, R& p) {
  v("bootstrap_protocol", p.bootstrap_protocol);
  v("update_policy", p.update_policy);
  v("version", p.version, base::kOmitEmpty);
  v("delay_hours", p.delay_hours, base::kOmitEmpty);
}

template <class V, base::RecordOf<Bootstrap> R>
void JSONFields(V& v, R& b) {
  v("path", b.path);
  v("scope", b.scope);
  v("policy", b.policy);
  v("revision", b.revision, base::kOmitEmpty);
  v("cli_range", b.cli_range, base::kOmitEmpty);
}

template <class V, base::RecordOf<Capabilities> R>
void JSONFields(V& v, R& c) {
  v("hooks", c.hooks);
  v("persistent_processes", c.persistent_processes);
  v("durable_storage", c.durable_storage);
  v("browser_callback", c.browser_callback);
  v("session_id", c.session_id, base::kOmitEmpty);
}

template <class V, base::RecordOf<Response> R>
void JSONFields(V& v, R& r) {
  v("lead_id", r.lead_id);
  v("status", r.status);
  v("reason", r.reason);
  v("agrees", r.agrees);
  v("sent", r.sent);
}

template <class V, base::RecordOf<Task> R>
void JSONFields(V& v, R& t) {
  v("onboarding_pending", t.onboarding_pending, base::kOmitEmpty);
  v("runtime_home", t.runtime_home, base::kOmitEmpty);
  v("schema", t.schema);
  v("handle", t.handle);
  v("repo", t.repo);
  v("repository_id", t.repository_id);
  v("api", t.api);
  v("profile", t.profile);
  v("agent", t.agent);
  v("offered_release", t.offered_release, base::kOmitEmpty);
  v("release", t.release);
  v("bootstrap", t.bootstrap);
  v("capabilities", t.capabilities);
  v("base", t.base);
  v("prompt", t.prompt);
  v("purpose", t.purpose, base::kOmitEmpty);
  v("account_id", t.account_id, base::kOmitEmpty);
  v("portable", t.portable, base::kOmitEmpty);
  v("portable_approved", t.portable_approved, base::kOmitEmpty);
  v("portable_declined", t.portable_declined, base::kOmitEmpty);
  v("created", t.created);
  v("updated", t.updated);
  v("stage", t.stage);
  v("revision", t.revision);
  v("submission", t.submission, base::kOmitEmpty);
  v("review", t.review, base::kOmitEmpty);
  v("reviewed_tree", t.reviewed_tree, base::kOmitEmpty);
  v("responses", t.responses, base::kOmitEmpty);
  v("paused", t.paused);
  v("last_error", t.last_error, base::kOmitEmpty);
  v("no_changes", t.no_changes, base::kOmitEmpty);
  v("hook_activated", t.hook_activated);
  v("installation_id", t.installation_id, base::kOmitEmpty);
  v("installation_attempt_id", t.installation_attempt_id, base::kOmitEmpty);
}

}  // namespace velmor::managed
