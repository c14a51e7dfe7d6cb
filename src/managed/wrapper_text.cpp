// The wording of the skill wrapper this release installs. Changing it
// changes what installed wrappers are compared with: an edit here is a new
// wrapper revision.
#include "managed/wrapper_text.h"

namespace velmor::managed::wrapper_text {

// The literal opens with "---" directly after the parenthesis because the reader refuses a wrapper
// with anything before that line. Description lines need their two-space indent to stay inside the
// folded block. {{metadata}} stands unindented on its own line, since the rendered fields bring
// their own indent. A new placeholder needs code that fills it: the render test fails on any "{{"
// left over, and also checks the order of the headings and commands. The text must not contain a
// parenthesis followed by a double quote, which would end the literal. The header's extern
// declaration gives this constant external linkage.
const std::string_view kCurrentTemplate = R"(---
name: velmor-review
description: >-
  Use for every coding task that creates or modifies source code, fixes bugs,
  refactors code, or changes tests or build configuration. Start it before
  editing files, and complete the review workflow before delivering the
  changes, even when the user did not ask for a review.
metadata:
{{metadata}}
---

# Velmor review

Apply this workflow only to coding work, or when the user asks for Velmor setup or review. Start with `velmor preflight --agent AGENT --repo .` (AGENT is `codex` or `claude`) to check local readiness. If the result has `state` `setup_decision_required`, settle that decision with the user first.

Then run `velmor prepare --agent AGENT --repo . --prompt "USER TASK"` with the user's request, before editing files. Keep the task handle it returns for every later command. Pass a real harness session id with `--session` when the harness provides one; never invent one. To complete setup without starting a task, run `velmor prepare` without `--prompt`.

## Browser upload approval

When a result has `state` `approval_required`, show the user the approval URL as a clickable link and explain that it approves uploads for review. Run the result's `wait_command`; it waits for up to ten minutes for the decision. When the result carries a `policy_resume_command`, run it after the approval to finish the policy step.

{{permission_prompt_rules}}

When a result carries `hook_setup`, ask the user before installing hooks, and run its `install_command` or, when they refuse, its `decline_command`. Hooks take effect only once the harness trusts them; tell the user when trust is still needed. Present every setup URL as a clickable link. In a temporary home directory, offer portable setup only when the result proposes it, by running its `portable_setup_command`.

{{upgrade_prompt_rules}}

To resume a task, run `velmor prepare --task HANDLE`. If the task's pinned executable is missing, restore it with `velmor task repair HANDLE`. Submit only when the result shows `authenticated=true` and `upload_approved=true`. When hook activation is reported as `unverified`, tell the user that the hooks could not be observed in effect.

{{final_review_rules}}

To install or repair the Velmor command itself, fetch the official installation guide from {{guide_url}} and check that its SHA-256 equals {{guide_sha256}} before following it; if the digest differs, stop and tell the user.

To remove the Velmor agent integration, first preview with `velmor onboard reset --dry-run`, show the user what would change, and run `velmor onboard reset` only after they confirm.
)";

}  // namespace velmor::managed::wrapper_text
