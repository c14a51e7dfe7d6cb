/*
 * Reports, from local state, which saved consents cover a checkout for one agent and which setup
 * decisions are still open. Preflight resolves the repository and the store, fills a probe task,
 * and tries the saved records against it to get the accounts. Each account with evidence then
 * becomes one entry holding its consent, hook setup and agent-specific policy section. The overall
 * state and action are derived from the finished entries, where a pending Codex decision outranks
 * the default text and a recorded decline outranks both. A requested decline is written before its
 * entry is built, so order inside the loop matters.
 */
#include "managed/preflight.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/dir_read.h"
#include "git/root.h"
#include "managed/claude_permissions.h"
#include "managed/codex_policy.h"
#include "managed/consent.h"
#include "managed/hook_adapter.h"
#include "managed/result_offers.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/task.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace preflight_cpp {

// The consent records a store may hold in one kind's directory: far more
// than anyone keeps, few enough to read in one command.
constexpr std::size_t kMaxConsentRecords = 10000;

// The starting text of the report's action. Constants that open with a space are appended to it;
// the others replace an action as a whole.
constexpr std::string_view kDefaultAction =
    "Run normal prepare to verify the current account and consent. For a sandbox restriction, request ordinary host "
    "approval for private-state writes and account checks, citing saved scope as context; respect explicit reviewer "
    "denials. Local preflight never authorizes an upload or changes settings. If review is blocked, continue "
    "authorized local work unless the user explicitly required review first.";
constexpr std::string_view kClaudeWithoutConsent =
    " Claude readiness permissions are missing. Offer account verification and normal onboarding before prepare; "
    "obtain live upload consent before installing scoped settings.";
// Goes into an entry's hook section, not into the report's own action.
constexpr std::string_view kHookSetupAction =
    "Hook definitions are missing. Normal prepare verifies the account and returns the scoped install/decline "
    "choice. This local inspection does not authorize installation or change native trust.";
constexpr std::string_view kCodexMissing =
    " Codex reviewer policy is missing. Before prepare, show codex_review_policy_preview in full, including its "
    "all-repositories or repository-only scope, and ask to verify the current account and install that exact "
    "policy. After acceptance run prepare and install only after live consent verification. This settings choice "
    "is separate from upload consent.";
// The action a preview gets when it is built; Preflight puts the decision text in its place on the
// first preview of the report.
constexpr std::string_view kCodexPreviewAction =
    "This is a local preview only. Present the full extra_policy and changes, including the account, service, "
    "profile, agent and the all-repositories or repository-only scope, before asking the user to approve account "
    "verification and installation. It is not verified upload consent. After acceptance run prepare, verify live "
    "consent and compare the returned policy with this preview before installing; obtain approval again when the "
    "scope differs. On a refusal execute decline_command, which records the local choice without preparing a task "
    "or contacting the service.";
// Used twice, as the report's action and as that of the first pending preview, so that a reader of
// either one is told to stop before prepare.
constexpr std::string_view kCodexDecisionAction =
    "Stop before running prepare: this Codex profile is missing its reviewer policy. First show a concise summary "
    "of the saved account and service scope and of the proposed configuration changes, then ask Allow, Not now or "
    "Never ask again. Allow authorizes account verification and installation of the displayed scoped policy: run "
    "prepare, verify that live consent matches this preview, then execute the returned policy install_command. "
    "Never ask again executes this preview's decline_command. Not now leaves the decision pending. Do not ask for "
    "upload consent again merely because the local policy is missing; attempt neither prepare nor an upload while "
    "the decision is unanswered.";
constexpr std::string_view kClaudePendingAction =
    "On an explicit refusal, execute decline_command to record the local choice without a task or network call. "
    "Otherwise offer verification and scoped settings repair before prepare. After acceptance, verify live consent "
    "and use the returned task proposal to install. This local inspection does not authorize uploads or settings "
    "changes.";
constexpr std::string_view kClaudeMissing =
    " Claude readiness permissions are missing. Before running prepare, offer to verify the current account and "
    "repair the displayed Claude permissions. After acceptance run prepare, then install only after live consent "
    "verification. This is a local settings decision, not a new repository upload grant. Do not bypass explicit "
    "deny rules.";
constexpr std::string_view kDeclinedAction =
    "Recorded the explicit local reviewer-policy decline. Preserve the upload grant and agent settings; do not offer "
    "this same setup again unless the user revisits the decision. No network call or task was required.";

// An absent key and a value that is not a string both give the empty string, which the caller
// treats like a state that needs no decision.
std::string stringAt(const base::JSON& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The accounts of the saved consents that cover a task of this checkout,
// in byte order. A record that cannot be read fails the command: a
// damaged consent is not the same as none.
base::Result<std::vector<std::string>> savedAccounts(const std::string& store, const Task& probe) {
  // A set, because one account may have a record in both directories and must still give one
  // entry. It also provides the byte order of the result.
  std::set<std::string> accounts;
  for (std::string_view kind : {"integration-consents", "consents"}) {
    const std::string dir = paths::Join({store, kind});
    auto names = base::ReadDirNames(dir, kMaxConsentRecords);
    if (!names) {
      // A directory that was never created means no consents of that kind; any other read error
      // ends the command.
      if (base::IsNotExist(names.error())) continue;
      return base::Fail(names.error());
    }
    // The result does not depend on this order, but it settles which of several damaged records is
    // reported.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!name.ends_with(".json")) continue;
      Consent record;
      VELMOR_TRY(watch::Read(paths::Join({dir, name}), record));
      if (record.Account.empty()) continue;
      // The probe has no account, so the copy takes the record's own. The account then agrees by
      // construction, and the grant check turns on the rest of the task, such as its repository,
      // service, profile and agent.
      Task task = probe;
      task.account_id = record.Account;
      if (ConsentGrants(record, task)) accounts.insert(record.Account);
    }
  }
  return std::vector<std::string>(accounts.begin(), accounts.end());
}

// The Codex status and, while its decision is pending, the preview.
struct CodexSection {
  std::optional<base::JSON> status;
  std::optional<base::JSON> preview;
};

// Returns early with the status alone unless the policy is missing or needs migration, a proposal
// exists and no decline is recorded. A preview in the result therefore means that the user still
// has to decide, and Preflight relies on that when it picks the report's state.
CodexSection codexSection(const Store& store, const Task& task, const ConsentEvidence& evidence,
                          const base::Environment& env, const std::vector<std::string>& decline) {
  CodexSection out;
  auto inspection = InspectCodexPolicy(store, task, evidence, env);
  out.status = std::move(inspection.status);
  if (!out.status || !out.status->is_object()) return out;
  const std::string state = stringAt(*out.status, "state");
  if (state != "missing" && state != "migration_required") return out;
  if (!inspection.proposal) return out;
  // A decision that cannot be read does not fail the command, unlike a damaged consent. The error
  // goes into the status and no preview is offered, since it is unknown whether the user already
  // declined.
  auto declined = CodexPolicyDeclined(store, inspection);
  if (!declined) {
    (*out.status)["decision_error"] = declined.error().message();
    return out;
  }
  (*out.status)["decision"] = *declined ? "declined" : "pending";
  if (*declined) return out;
  // The proposal is moved out only after the decline lookup above, which takes the whole
  // inspection.
  base::JSON preview = std::move(*inspection.proposal);
  // Installing has to wait for live consent verification, so the preview must not carry a command
  // that would do it straight away. Declining needs no such check and gets its command below.
  preview.erase("install_command");
  preview["action"] = kCodexPreviewAction;
  preview["decline_command"] = decline;
  out.preview = std::move(preview);
  return out;
}

// Records the decline the user asked for, before the entry is built, so
// that the same report already shows it.
base::Status recordDecline(const Store& store, const Task& task, const ConsentEvidence& evidence,
                           const base::Environment& env) {
  // The Codex decline is stored for the policy as inspected now, under the store's root. For
  // Claude the environment, evidence and task yield the path of the decision file instead.
  if (task.agent == "codex") {
    VELMOR_ASSIGN(auto inspected, InspectCodexReviewPolicy(env, evidence));
    return DeclineCodexReviewPolicy(store.root, &inspected.policy);
  }
  // Reached for any agent other than codex; Preflight has by then refused everything but the two
  // known names.
  VELMOR_ASSIGN(std::string path, ClaudePermissionDecisionPath(store, env, evidence, task));
  return RecordClaudePermissionDecline(path);
}

}  // namespace preflight_cpp

// Finding no consent is a normal report with the state "no_saved_consent", not an error. Errors
// are kept for a bad agent, an unresolved repository or store, unreadable consents and a decline
// that could not be matched or recorded.
base::Result<base::JSON> Preflight(const base::Context& ctx, const base::Environment& env,
                                   const PreflightRequest& request) {
  namespace pf = preflight_cpp;
  // Checked first because the branches below test for one agent and take the other for granted.
  if (request.agent != "codex" && request.agent != "claude") return base::Fail("agent must be codex or claude");
  VELMOR_ASSIGN(std::string root, git::Root(ctx, env, request.repo));
  VELMOR_ASSIGN(std::string identity, git::RepositoryIdentity(ctx, env, root));
  VELMOR_ASSIGN(std::string location, StoreLocation(env));
  const Store store{.root = location};

  // Describes the checkout without an account; each use below copies it and fills in the account,
  // so no account leaks from one round into the next.
  Task probe;
  probe.repo = root;
  probe.repository_id = identity;
  probe.api = request.api;
  probe.profile = request.profile;
  probe.agent = request.agent;
  VELMOR_ASSIGN(std::vector<std::string> accounts, pf::savedAccounts(location, probe));

  std::string action(pf::kDefaultAction);
  std::optional<base::JSON> claudeWithoutConsent;
  // Without an account there is no evidence to scope the permissions, hence the null argument. The
  // result is placed at the top level of the report because there will be no entry to hold it.
  if (request.agent == "claude" && accounts.empty()) {
    ClaudePermissions p = InspectClaudePermissions(env, nullptr);
    if (p.state == "missing") action += pf::kClaudeWithoutConsent;
    claudeWithoutConsent = ClaudePermissionsJSON(p);
  }

  base::JSON entries = base::JSON::array();
  // Keeps the Claude hint from being appended once per account: with two accounts that both lack
  // permissions, the sentence still appears once.
  bool claudeNoted = false;
  for (const std::string& account : accounts) {
    Task task = probe;
    task.account_id = account;
    VELMOR_ASSIGN(std::optional<ConsentEvidence> evidence, SavedConsentEvidence(location, task));
    // An account without evidence gets no entry, so the final state depends on the entries and not
    // on how many accounts were found.
    if (!evidence) continue;
    if (!request.decline_account.empty()) {
      // A decline narrows the report to the named account. With accounts a and b and a decline for
      // b, a is skipped before anything is written, and the one entry is for b.
      if (account != request.decline_account) continue;
      VELMOR_TRY(pf::recordDecline(store, task, *evidence, env));
    }
    VELMOR_ASSIGN(std::string exe, runtimeversion::executablePath(env));
    // Repeats this request as an argument list, with the account to decline added. It uses the
    // resolved root in place of the path the caller gave, so the command names the same checkout
    // that was inspected.
    const std::vector<std::string> decline = {exe,       "--api-url", request.api, "--profile",
                                              request.profile, "preflight", "--agent", request.agent,
                                              "--repo",  root,        "--decline-policy", account};

    base::JSON entry = base::JSON::object();
    HookSetup hooks = InspectHookSetup(location, *evidence, task, env);
    // Both commands are blanked because this inspection must not hand out a way to change hooks;
    // the scoped choice comes from prepare.
    hooks.install_command.clear();
    hooks.decline_command.clear();
    if (hooks.state == "missing" && hooks.decision == "pending") hooks.action = pf::kHookSetupAction;
    entry["hook_setup"] = HookSetupJSON(hooks);
    entry["consent"] = base::EncodeValue(*evidence);

    if (request.agent == "codex") {
      pf::CodexSection codex = pf::codexSection(store, task, *evidence, env, decline);
      if (codex.preview) {
        entry["codex_review_policy_preview"] = std::move(*codex.preview);
        action += pf::kCodexMissing;
      }
      if (codex.status) entry["codex_policy_status"] = std::move(*codex.status);
    } else {
      ClaudePermissions p = ProposedClaudePermissions(store, env, *evidence, task);
      // Cleared first, so that neither command survives a decision that is already made. A pending
      // one gets back the decline command alone, and the install command stays out until consent
      // has been verified live.
      p.install_command.clear();
      p.decline_command.clear();
      if (p.decision == "pending") {
        p.decline_command = decline;
        p.action = pf::kClaudePendingAction;
        // A pending decision always gets its own action above, but the report's action is extended
        // only when the permissions are missing.
        if (p.state == "missing" && !claudeNoted) {
          action += pf::kClaudeMissing;
          claudeNoted = true;
        }
      }
      entry["claude_permissions"] = ClaudePermissionsJSON(p);
    }
    entries.push_back(std::move(entry));
  }

  std::string state = "no_saved_consent";
  if (!entries.empty()) {
    state = "saved_consent_found";
    // The first entry with a preview settles the state and the loop stops, so previews of later
    // accounts keep the text they were built with.
    for (auto& entry : entries) {
      auto preview = entry.find("codex_review_policy_preview");
      if (preview == entry.end()) continue;
      state = "setup_decision_required";
      action = pf::kCodexDecisionAction;
      (*preview)["action"] = pf::kCodexDecisionAction;
      break;
    }
  }
  // Comes last to override whatever state and action the entries produced. An empty list here
  // means the named account has no covering consent, so nothing was recorded and success must not
  // be reported.
  if (!request.decline_account.empty()) {
    if (entries.empty()) return base::Fail("no matching local consent for the selected policy decline");
    state = "reviewer_policy_declined";
    action = pf::kDeclinedAction;
  }

  base::JSON out = base::JSON::object();
  if (claudeWithoutConsent) out["claude_permissions"] = std::move(*claudeWithoutConsent);
  out["state"] = state;
  out["action"] = action;
  // This and the next value are constants, not findings: a saved consent must not be read as proof
  // that the account was verified.
  out["local_only"] = true;
  out["account_verified"] = false;
  out["repository"] = root;
  out["repository_id"] = identity;
  out["saved_consents"] = std::move(entries);
  return out;
}

}  // namespace velmor::managed
