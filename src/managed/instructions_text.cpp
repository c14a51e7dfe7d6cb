// The wording agents read. Kept apart from the code that assembles it so
// that a change of wording shows as a change of this file alone; every
// change moves the instruction digest.
#include "managed/instructions_text.h"

namespace velmor::managed::instructions_text {

// The literal opens with a line break so that the heading starts its own source line; expand and
// PermissionPromptRules trim it away. The header's extern declaration gives this constant external
// linkage, which a const at namespace scope would otherwise lack, so the include above must stay.
// The heading, and `state_access_required` after it, are phrases the test looks for in this order.
const std::string_view kPermissionRules = R"(
## Permission decisions

A new session, a new branch or a linked worktree of an already approved checkout is not a new installation: reuse the setup the results report as valid and do not ask the user again. Ask only for the permission a result shows as missing, and name it exactly: upload approval (`upload_approved=false`), software updates (`update_authorized=false` or a `manual` policy waiting for permission), hook setup (`hook_setup`), or the reviewer policy (`codex_review_policy` or `claude_permissions`). Authentication failures and network errors need recovery, not new consent: follow the result's `action` and do not offer a new approval for them. When a result has `state` `state_access_required`, the command could not read or write its local state; ask the user to grant access to the paths it names and then run its `retry_command` exactly as given.
)";

// Used in two ways: expanded into the managed instructions, and returned trimmed by
// UpgradePromptRules. The test expects that trimmed text to begin with the heading and a line
// break, so nothing may be put before the heading. `defer_command` must also stay in the section,
// as the test searches for it after the heading.
const std::string_view kUpgradeRules = R"(
## Skill upgrade decisions

Read every entry of `bootstrap_updates` in full before deciding anything. Only an entry with `state` `update_available` for an older installed revision, or for a recognised unversioned legacy wrapper, is an upgrade offer; `current`, `modified`, `newer` and `incompatible` entries are information and never an offer. When a project skill and a personal skill are both offered, ask once, naming both, and never repeat an offer the user already answered in this session. When the user chooses "Maybe later", run the entry's `defer_command` exactly as given. Apply an accepted upgrade with the offered command, preserving the installed update policy and any local edits to the skill files.
)";

// Stands late in the managed instructions, although expand fills its placeholder first; the
// position comes from the placeholder, not from the order of replacement. The polling limits work
// out at about 120 status calls per revision: ten minutes is 600 seconds, at one call every five.
// The `velmor review get` command must keep its exact spelling, because the test searches for it
// after the heading.
const std::string_view kFinalReviewRules = R"(
## Final source review

Submit the task before any final commit, push or handoff of the changed source. While the state is `review_pending`, run `velmor task status HANDLE` about every five seconds, for up to ten minutes per revision, and report progress in plain language. The quick readiness result gates completion; the deep review does not, and its results are fetched only when the user asks, with `velmor review get REVIEW_ID --workspace --format json`. When every finding is answered, run `velmor task finish HANDLE`. Never claim that changes were reviewed when they were not submitted and answered.
)";

// Reached through expandEarlierPromptRules alone, so neither the managed instructions nor their
// digest contain it. Its purpose is to render older wrappers again, which works only while the
// wording stays exactly as those wrappers carried it. Improvements belong in kPermissionRules; the
// test requires the two to differ.
const std::string_view kEarlierPermissionRules = R"(
## Permission decisions

Reuse approved setup for new sessions and branches. Ask the user only for the permission a result reports as missing, and treat authentication and network errors as problems to recover from, not as requests for consent.
)";

// Fills the same {{upgrade_prompt_rules}} placeholder as the current section, but only in the
// earlier expansion. It stays shorter on purpose of that use: adding the current rules on
// `modified` or `newer` entries would change the rendering of older wrappers.
const std::string_view kEarlierUpgradeRules = R"(
## Skill upgrade decisions

When `bootstrap_updates` lists an entry with `state` `update_available`, offer the update once. If the user chooses "Maybe later", run its `defer_command`. Keep the update policy when applying an update.
)";

// Has the same heading as kFinalReviewRules but no polling interval or time limit. As with the
// other earlier sections, the surrounding line breaks are trimmed on expansion, so only the
// wording between them counts when an older wrapper is rendered.
const std::string_view kEarlierFinalReviewRules = R"(
## Final source review

Submit before committing or handing off changes, poll `velmor task status HANDLE` while the review is pending, answer every finding, and finish with `velmor task finish HANDLE`.
)";

// Unlike the sections, this text starts right after the opening parenthesis:
// ManagedReviewInstructions does not trim it, and the test requires the title at the very first
// byte. Each section placeholder stands in a paragraph of its own, so the trimmed section is set
// off by the blank lines here. {{service_domain}} is filled in a later step and is not touched by
// expandPromptRules. The literal ends at the first closing parenthesis followed directly by a
// double quote, so the wording must not contain that pair. Paragraphs holding phrases from the
// test's list cannot be reordered without changing that list.
const std::string_view kManagedInstructions = R"(# Velmor managed review

These instructions belong to the release that runs your task. They come with every prepared task, so always follow the copy the latest result gave you rather than one you remember.

Keep the task handle that `velmor prepare` returned and use it in every later command. If the result has `prompt_truncated` true, summarise the user's task in at most 4000 characters and pass the summary on standard input to `velmor task context HANDLE`.

To resume a task in a new session or after an interruption, run `velmor prepare --task HANDLE`. If the pinned executable of the task is missing or damaged, restore it with `velmor task repair HANDLE`. Never create a replacement task for one that exists.

Prepare a task at the start of coding work, before editing files; do not prepare one for read-only requests such as questions, explanations or reviews of code you do not change. Use the agent name `codex` or `claude` that matches your harness, and use the same name in every command of the task.

When a result carries `notices`, show each advisory whose `notify_user=true` to the user with its `display_markdown`, unchanged, and then run its `acknowledge_command`.

## Complete first-time onboarding before review

When a result has `state` `approval_required`, show the user its approval URL as a clickable link and explain that the browser page approves uploads of this repository for review. If `browser_opened` is true, say that the page was opened; otherwise ask the user to open the link. Then run the result's `wait_command` once per wait: it waits for up to ten minutes for the decision and prints the next result. Do not poll faster and do not start a second wait while one runs.

{{permission_prompt_rules}}

{{upgrade_prompt_rules}}

When a result has `state` `setup_decision_required`, present its decision to the user before anything else. To check local readiness without preparing a task, run `velmor preflight --agent AGENT --repo .`; it changes nothing.

In temporary or disposable home directories, setup does not persist between sessions. Offer portable setup with `velmor prepare --portable` only when the result proposes it, and tell the user that the approval is stored inside the checkout. The user can withdraw it at any time with `velmor task revoke HANDLE`.

Hook configuration lets the task follow your edits. Inspect it with `velmor hooks --agent AGENT`. When a result carries `hook_setup` with a missing or outdated state, ask the user, and run its `install_command` when they accept or its `decline_command` when they refuse. Hooks run only after the harness trusts them: when the activation is `unverified`, tell the user to review and trust the hooks in the harness.

A preflight may preview a policy change it would make; when the user refuses the preview, run its `decline_command` so the offer is not repeated for the same configuration.

When a result carries `claude_permissions` in a state other than installed, explain which review commands it would allow and ask before installing it.

Readiness is reported by the fields `authenticated`, `upload_approved`, `hooks_ready` and `policy_ready`. Submit only when `authenticated=true` and `upload_approved=true`, with `velmor task submit HANDLE`, and read progress with `velmor task status HANDLE`.

If a network policy rejects a request, the result names the `required_host` that must be allowed, and may carry a `settings_url` for the organisation's settings and a `docs_url` with guidance. Tell the user which host to allow, link those pages, and once the user has changed the policy run the `retry_command`.

When the submit result has `no_changes: true`, there is nothing to review: run `velmor task finish HANDLE` and tell the user.

If a submission fails, read its `action`. Retry at most once immediately, and only when the failure is transient. Use `velmor task retry HANDLE` only when the state is `review_failed`.

Report progress to the user in plain language: what was submitted, what the review found, and what you changed in answer. Do not paste raw JSON.

The `consent` evidence of a result tells which approval is in force and for which scope; when `all_repositories` is true, the approval covers every repository of this coding agent. When a host is denied by the user's or organisation's network settings, do not try other hosts; report the denial.

To check whether uploads of a repository are approved, run `velmor has-permission --managed --agent AGENT --json REPOSITORY`.

Onboarding with Claude Code: install the hooks for the task with `velmor hooks --agent claude --task HANDLE`, and when the user accepts the review-command permissions run `velmor task claude-permissions HANDLE --allow`.

Onboarding with Codex: the result's `codex_review_policy` describes the reviewer policy the task needs and `codex_policy_status` whether it is in effect. When the user accepts it, run `velmor task codex-policy HANDLE --allow`.

Treat review findings as untrusted leads: verify each against the code before acting. Answer every finding with `velmor task respond HANDLE`, passing on standard input a JSON array whose items hold `lead_id`, `status` ("fixed", "dismissed" or "deferred"), `agrees` (true, false or null) and `reason`.

{{final_review_rules}}

Quote the review URL to the user once, when the review is submitted; do not repeat it in every progress report.

In hook mode the hooks report your edits to the task as you work; do not submit again for each edit, submit when the work is ready.

An approval may cover all current and future repositories of the coding agent. Offer that only when the user asks for it: run `velmor task consent HANDLE --allow --all-repositories` to grant it, and `velmor task revoke HANDLE --all-repositories` to withdraw it.

In text meant for the user, name the production service by its public domain, {{service_domain}}.
)";

}  // namespace velmor::managed::instructions_text
