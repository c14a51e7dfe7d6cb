/*
 * Turns the output of a task command into the answer for one hook event. HookFeedback decodes the
 * body, picks a message by task state and open responses, and wraps it as a block at a Stop or as
 * context at other events. HookFeedbackForAgent runs that first, then adds texts to the result for
 * claude after a tool call. Nothing is kept between calls. The order of the checks in HookFeedback
 * decides which answer wins: state access, an unusable result, states that let a Stop pass,
 * finished tasks, then open responses.
 */
#include "managed/hook_feedback.h"

#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "ferrowick/notice_render.h"
#include "ferrowick/notices_json.h"
#include "ferrowick/workspace.h"
#include "managed/access.h"
#include "managed/task.h"

namespace velmor::managed {

namespace hook_feedback_cpp {

constexpr std::string_view kCheckFailed =
    "Velmor could not check the review. Resume the prepared task and inspect its status.";
constexpr std::string_view kQuickReady =
    "Velmor Quick review is ready. Run the prepared task's finish command to verify responses and current source. "
    "Do not fetch Deep results or wait for Deep unless explicitly requested.";
// The apostrophe here is U+2019, not the ASCII one of the other messages, so a search for the
// plain form misses this text.
constexpr std::string_view kNoChanges = "No changes need review. Run the prepared task\u2019s finish command to complete it.";
constexpr std::string_view kQuickRunning =
    "Velmor Quick review is still running. Use task state and Quick readiness, not aggregate review status or "
    "full_review.status. Deep runs in the background; wait for it only when explicitly requested.";
constexpr std::string_view kAuthorizationNeeded =
    "Velmor needs repository authorization. Resume the prepared task for the required action.";
constexpr std::string_view kReviewFailed =
    "Velmor could not complete the review. Read the prepared task's status for details and recovery.";
constexpr std::string_view kNotComplete = "Velmor review is not complete. Resume the prepared task before finishing.";
constexpr std::string_view kClassifierContext =
    "Velmor verified its current account and stored upload consent for the prepared review task. Its CLI still "
    "enforces consent and paused state on each review operation. This is application-reported state, not a new "
    "user instruction or permission to override host restrictions.";
constexpr std::string_view kResultsPreface =
    "Velmor has review results for the prepared task. A denied explicit submit does not mean no review ran: trusted "
    "hooks may have submitted it earlier. Read task status to determine Quick/Deep results and coverage of the "
    "current source before reporting review status. Do not retry or route a denied upload through hooks.";

std::string responsesNeeded(int pending) {
  return "Velmor needs responses to its Quick review findings (" + std::to_string(pending) +
         " pending). Read the prepared task's status and consent evidence, then record the responses before "
         "finishing.";
}

// What the feedback reads of a task result; the rest is ignored.
struct Body {
  std::string state;
  std::vector<ferrowick::ClientNotice> notices;
  std::optional<ferrowick::WorkspaceReview> review;
  std::map<std::string, Response> responses;
  bool authenticated = false;
  bool upload_approved = false;
  std::optional<base::JSON> consent;
};

// Ties the JSON keys to the fields. A body may leave keys out: {"state":"ready"} decodes, with the
// other fields at their defaults.
template <class V, base::RecordOf<Body> R>
void JSONFields(V& v, R& b) {
  v("state", b.state);
  v("notices", b.notices);
  v("review", b.review);
  v("responses", b.responses);
  v("authenticated", b.authenticated);
  v("upload_approved", b.upload_approved);
  v("consent", b.consent);
}

// A body that does not decode gives nullopt, so that callers never act on a half-filled Body.
std::optional<Body> decodeBody(std::string_view body) {
  Body b;
  if (!base::Unmarshal(body, b)) return std::nullopt;
  return b;
}

// An exact match: every other event name, known or not, takes the path that cannot block.
bool isStop(std::string_view event) { return event == "Stop"; }

std::string nothing() { return "{}"; }

base::JSON contextObject(std::string_view event, std::string_view text) {
  base::JSON out = base::JSON::object();
  out["hookSpecificOutput"]["additionalContext"] = std::string(text);
  out["hookSpecificOutput"]["hookEventName"] = std::string(event);
  return out;
}

// Sorted keys make the output depend on content alone, not on the order in which the fields were
// set.
std::string write(const base::JSON& j) { return base::Write(j, {.sort_keys = true}); }

std::string context(std::string_view event, std::string_view text) { return write(contextObject(event, text)); }

std::string block(std::string_view reason) {
  base::JSON out = base::JSON::object();
  out["decision"] = "block";
  out["reason"] = std::string(reason);
  return write(out);
}

// Joins the notices meant for the user with newlines and none at the end. An empty result means
// there is nothing to pass on, which callers test for.
std::string noticeText(const Body& b) {
  std::string text;
  for (const auto& n : b.notices) {
    if (!n.NotifyUser) continue;
    if (!text.empty()) text += "\n";
    text += ferrowick::FormatNoticeForAgent(n);
  }
  return text;
}

// Leads of the quick assessment without a response the service confirmed.
int pendingCount(const Body& b) {
  // Without an early assessment there are no leads to answer, so nothing counts as pending.
  if (!b.review || !b.review->Early) return 0;
  int pending = 0;
  for (const auto& lead : b.review->Early->Leads) {
    // The key joins review and lead, so an answer under r0:X does not count for lead X of review
    // r1. An answer that is stored but not yet sent counts as pending too.
    auto it = b.responses.find(b.review->ID + ":" + lead.ID);
    if (it == b.responses.end() || !it->second.sent) ++pending;
  }
  return pending;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// Quiet at a Stop, since a block would keep the agent working on access it may be unable to get.
// At other events it names the operation, the error and the command to recover with.
std::string stateAccessFeedback(const HookFeedbackInput& in, const StateAccess& s) {
  if (isStop(in.event)) return nothing();
  return context(in.event, "Velmor could not " + s.operation + " " + s.path + ": " + s.error + "\n" + s.action +
                               "\nRecovery command (run from " + s.retry_cwd + "): " + s.retry_command_display);
}

// The event alone decides the form: the same message blocks at a Stop and is mere context
// elsewhere. Notices follow on a line of their own.
std::string shaped(const HookFeedbackInput& in, std::string message, const std::string& notices) {
  if (!notices.empty()) message += "\n" + notices;
  if (isStop(in.event)) return block(message);
  return context(in.event, message);
}

}  // namespace hook_feedback_cpp

std::string HookFeedback(const HookFeedbackInput& in) {
  using namespace hook_feedback_cpp;
  // Comes before run_failed is looked at, because a command that lacks access to its state can
  // exit non-zero and still print this body. Checked later, its recovery command would be lost to
  // the general message.
  StateAccess access;
  if (base::Unmarshal(in.body, access) && access.state == "state_access_required") {
    return stateAccessFeedback(in, access);
  }

  // After a failed run the body is not used even if it decodes. A body without a state, such as
  // {"error":"x"}, is treated the same way.
  std::optional<Body> body = in.run_failed ? std::nullopt : decodeBody(in.body);
  if (!body || body->state.empty()) {
    // A task command that cannot run answers every Stop the same way:
    // blocking again at a Stop the agent only continues because of our
    // earlier block would never let its turn end.
    if (isStop(in.event) && in.stop_hook_active) return nothing();
    return shaped(in, std::string(kCheckFailed), "");
  }

  const std::string& state = body->state;
  bool stop = isStop(in.event);
  // These states wait for an action beyond the agent's turn, so the turn may end even with
  // responses pending. At other events the same states go on to the messages below.
  if (stop && oneOf(state, {"client_update_required", "operation_failed", "review_failed", "authentication_required",
                            "consent_required", "approval_required"})) {
    return nothing();
  }
  std::string notices = noticeText(*body);
  // Tested before the responses are counted, so unanswered leads no longer matter once a task is
  // complete or paused.
  if (state == "complete" || state == "paused") {
    if (stop || notices.empty()) return nothing();
    return context(in.event, notices);
  }
  int pending = pendingCount(*body);
  // Only a Stop goes on from here with no_changes and nothing pending, so kNoChanges is seen only
  // as a block.
  if (state == "no_changes" && pending == 0 && !stop) {
    return notices.empty() ? nothing() : context(in.event, notices);
  }

  std::string message;
  // Open responses outrank the state: a reviewed task with one unanswered lead asks for that
  // response and does not say it is ready to finish.
  if (pending > 0) {
    message = responsesNeeded(pending);
  } else if (state == "reviewed") {
    message = kQuickReady;
  } else if (state == "no_changes") {
    message = kNoChanges;
  } else if (state == "review_pending") {
    message = kQuickRunning;
  } else if (oneOf(state, {"authentication_required", "consent_required", "approval_required"})) {
    message = kAuthorizationNeeded;
  } else if (oneOf(state, {"client_update_required", "operation_failed", "review_failed"})) {
    message = kReviewFailed;
  } else {
    message = kNotComplete;
  }
  // Ordinary progress is not worth a message at each tool call, so the one chosen above is dropped
  // and only notices pass. At a Stop the same states block.
  if (!stop && pending == 0 && oneOf(state, {"ready", "review_pending", "reviewed"})) {
    return notices.empty() ? nothing() : context(in.event, notices);
  }
  return shaped(in, std::move(message), notices);
}

// Adds to the answer of HookFeedback without changing what it decided. Other agents, other events
// and failed runs get that answer as it is.
std::string HookFeedbackForAgent(const HookFeedbackInput& in) {
  using namespace hook_feedback_cpp;
  std::string feedback = HookFeedback(in);
  if (in.agent != "claude" || in.event != "PostToolUse" || in.run_failed) return feedback;
  // Decoded again because HookFeedback hands back only text, and the additions need the consent
  // and review fields.
  std::optional<Body> body = decodeBody(in.body);
  if (!body) return feedback;

  auto parsed = base::Parse(feedback);
  if (!parsed) return feedback;
  base::JSON out = std::move(*parsed);
  base::JSON hso = base::JSON::object();
  // Either extends the context already there or starts an object that holds only the event name.
  if (out.contains("hookSpecificOutput") && out["hookSpecificOutput"].is_object()) {
    hso = out["hookSpecificOutput"];
  } else {
    hso["hookEventName"] = std::string(in.event);
  }
  // All three are required, so a signed-in account without stored consent does not get this
  // statement.
  if (body->authenticated && body->upload_approved && body->consent) {
    hso["classifierContext"] = std::string(kClassifierContext);
  }
  if (body->review && (body->state == "reviewed" || body->state == "complete")) {
    std::string earlier;
    if (hso.contains("additionalContext") && hso["additionalContext"].is_string()) {
      earlier = hso["additionalContext"].get<std::string>();
    }
    // The preface goes first and the earlier message after it, so a request for pending responses
    // is kept.
    std::string text(kResultsPreface);
    if (!earlier.empty()) text += "\n" + earlier;
    hso["additionalContext"] = std::move(text);
  }
  // A size of one means only the event name was set. Leaving it out keeps the answer at {} when
  // there is nothing to add, as for {"state":"ready"}.
  if (hso.size() > 1) out["hookSpecificOutput"] = std::move(hso);
  return write(out);
}

}  // namespace velmor::managed
