/*
 * Builds the base result for a task and turns a finished result into printed text. ResultFor
 * copies the task's stored facts, then derives the rest: prompt size, the next-step text, the
 * portable setup command, and the review's responses and link. The next-step texts apply to two
 * review stages and one specific error; for other tasks the action stays empty. EncodeResult works
 * on any TaskResult, so callers can change fields between the two calls.
 */
#include "managed/result.h"

#include <algorithm>

#include "base/text.h"
#include "ferrowick/workspace_link.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {

namespace result_cpp {

// The engine's error for a recovered review of an older checkout.
constexpr std::string_view kCheckoutChanged = "checkout changed after review; submit this task again";

std::string reviewPendingAction(const std::string& h) {
  return "Submission accepted. Run velmor task status " + h +
         " to check Quick readiness and task state, not aggregate review status or full_review.status. Deep "
         "continues in the background; wait for it only when explicitly requested. When Quick is ready, record "
         "every finding response and run velmor task finish " +
         h + ". A completed review payload alone does not finish this task.";
}

std::string reviewedAction(const std::string& h) {
  return "Quick review is ready. Record every Quick finding response, then run velmor task finish " + h +
         " to verify the current source. Deep does not gate completion; do not fetch its results or wait unless "
         "explicitly requested.";
}

std::string checkoutChangedAction(const std::string& h) {
  return "The recovered review covers an earlier checkout. Run velmor task submit " + h +
         " to review the current changes using the same task, then run velmor task status " + h +
         " and velmor task finish " + h + ". Do not use task retry for a completed review.";
}

}  // namespace result_cpp

TaskResult ResultFor(const Task& task, const base::Environment& env) {
  TaskResult r;
  r.state = task.stage;
  r.task = task.handle;
  r.release = task.release;
  // Readiness is derived from the release: a task with an empty release counts as not ready.
  r.software_ready = !task.release.empty();
  r.hook_activated = task.hook_activated;
  r.review = task.review;
  r.error = task.last_error;
  r.no_changes = task.no_changes;
  r.capabilities = task.capabilities;
  r.update_available = task.offered_release;
  r.anonymous = task.account_id.starts_with("anonymous:");

  // Length is counted in code points, not bytes. With 4001 of them the prompt is reported as
  // truncated and 4000 as submitted; with exactly 4000 it is not truncated.
  auto runes = static_cast<int64_t>(base::RuneCount(task.prompt));
  r.prompt_truncated = runes > kMaxSubmittedPromptRunes;
  r.submitted_prompt_runes = std::min(runes, kMaxSubmittedPromptRunes);

  if (task.purpose == "setup" && task.stage == "complete") r.review_not_required = "setup_only";

  bool clean = task.last_error.empty() && task.review.has_value();
  if (task.stage == "review_pending" && clean) r.action = result_cpp::reviewPendingAction(task.handle);
  if (task.stage == "reviewed" && clean) r.action = result_cpp::reviewedAction(task.handle);
  // This error makes clean false, so neither action above has been set when this one is.
  if (task.last_error == result_cpp::kCheckoutChanged) r.action = result_cpp::checkoutChangedAction(task.handle);

  bool desktop = base::ToLower(env.Get("CODEX_INTERNAL_ORIGINATOR_OVERRIDE")).find("desktop") != std::string::npos;
  bool offerStage = task.stage == "preparing" || task.stage == "approval_required";
  if (!task.release.empty() && !task.portable && !task.paused && !desktop && offerStage) {
    if (auto exe = TaskBinary(task, env)) {
      std::vector<std::string> cmd;
      // The list starts with the env program, which sets the variable for the command after it, so
      // no shell is needed.
      if (task.release == "dev") cmd = {"env", "VELMOR_DEV_CLI=1"};
      for (std::string arg : {*exe, std::string("--api-url"), task.api, std::string("--profile"), task.profile,
                              std::string("prepare"), std::string("--task"), task.handle, std::string("--portable")}) {
        cmd.push_back(std::move(arg));
      }
      r.portable_setup_command = std::move(cmd);
    }
  }

  if (task.review) {
    // The colon ends the id, so review "r1" does not pick up a key such as "r12:a".
    std::string prefix = task.review->ID + ":";
    for (const auto& [key, response] : task.responses) {
      if (!key.starts_with(prefix)) continue;
      r.responses.emplace(key, response);
      // A deferral counts only once it has been sent; an unsent one is still listed in responses.
      if (response.sent && response.status == "deferred") ++r.deferred;
    }
    r.url = ferrowick::WorkspaceLink(task.api, task.review->URL);
  }
  return r;
}

// The key order comes from JSONFields in the header, so reordering the calls there changes the
// printed format.
std::string EncodeResult(const TaskResult& result) {
  return base::Write(base::EncodeValue(result), {.newline = true});
}

}  // namespace velmor::managed
