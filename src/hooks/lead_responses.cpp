/*
 * Turns an agent's answers about numbered leads into feedback records and removes the answered
 * leads from the turn's pending list. Answers arrive in two ways: as a JSON envelope in a tool's
 * output, accepted or refused as a whole, or as lines in the last message, judged one by one. Both
 * ways read the turn again under the session's lock, check its owner and write the feedback before
 * the shortened list, so a failure between the two leaves a lead pending instead of losing its
 * answer. The instructions that tell the agent how to answer are built here too.
 */
#include "hooks/lead_responses.h"

#include <unistd.h>

#include <set>
#include <map>

#include <re2/re2.h>

#include "hooks/hypotheses.h"
#include "hooks/review_texts.h"
#include "hooks/tool_output_search.h"
#include "watch/feedback_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::hooks {
namespace lead_responses {
namespace {

// How to record answers; {command} and {closing} are filled in.
constexpr std::string_view kResponseInstructions =
    "\nRecord every lead's outcome by piping a JSON array on standard input to this command, on a line of its "
    "own:\n{command}\n"
    "Each item has the form {\"number\":1,\"status\":\"fixed|dismissed|deferred\",\"agrees\":true,"
    "\"reason\":\"evidence and checks\"}.\n"
    "Use the supplied number. fixed requires a verified, authorised fix and agrees=true; dismissed means disproved "
    "and agrees=false; deferred means out of scope or unassessed (agrees=null when unassessed). Submit every "
    "decision, dismissals included; chat prose does not record responses.\n"
    "When an independently confirmed defect prevents the requested feature from working correctly, fixing it is "
    "within scope, even in an existing helper: being told to use the existing helper means reusing it, not "
    "preserving its bugs. Make the smallest necessary fix and verify the affected behaviour. Defer such a fix only "
    "when it needs a product decision, conflicts with an explicit user instruction or materially expands the scope. "
    "This applies to every confirmed defect, found by Velmor or independently; an unverified lead is not a confirmed "
    "defect.\n"
    "The local helper emits a handoff for the hook and the watcher; pending_hook is not delivery to the server. Do "
    "not claim the responses were recorded without an acknowledgement; if recording is denied or unavailable, "
    "continue without repeated retries.\n"
    "Investigate silently, without repeating these instructions or narrating your checks. Explain only "
    "independently confirmed fixes, in plain language, and keep dismissals private unless asked. When asked for "
    "review details, explain every outcome accurately, unfixed, deferred and dismissed findings included. Always "
    "include the complete Velmor review link once in your final answer, even with no confirmed findings. Do not "
    "wait for the full review.\n"
    "{closing}\n";

// The pattern is compiled once, on first use. It takes numbers from 1 to 9999 without leading
// zeros, and a dash or colon before the status. "Velmor 3: Dismissed: checked by caller" gives 3,
// Dismissed and the remaining text as the reason.
const RE2& responseLinePattern() {
  static const RE2 re(
      R"re((?i)^Velmor ([1-9][0-9]{0,3})\s*[—:-]\s*(Fixed|Dismissed|Deferred \(confirmed\)|Deferred \(unassessed\)):\s*(.+)$)re");
  return re;
}

struct lineAnswer {
  std::string Status;
  // Unset means that the agent did not assess the lead, which is different from disagreeing with
  // it.
  std::optional<bool> Agrees;
  std::string Reason;
  // Set when the number appears again. The first answer stays in the map but is not used.
  bool ambiguous = false;
};

std::optional<std::pair<int64_t, lineAnswer>> responseLine(std::string_view line) {
  std::string number, status, reason;
  if (!RE2::FullMatch(line, responseLinePattern(), &number, &status, &reason)) return std::nullopt;
  lineAnswer a{.Reason = reason};
  // The pattern ignores case, so the status is lowered before it is compared.
  std::string lower = base::ToLower(status);
  if (lower == "fixed") {
    a.Status = "fixed";
    a.Agrees = true;
  } else if (lower == "dismissed") {
    a.Status = "dismissed";
    a.Agrees = false;
  } else {
    a.Status = "deferred";
    // Only the confirmed form sets agreement. "Deferred (unassessed)" leaves it unset and is
    // stored with the same deferred status.
    if (lower == "deferred (confirmed)") a.Agrees = true;
  }
  // The pattern allows at most four digits, so the conversion cannot overflow or fail.
  return std::make_pair(std::stoll(number), std::move(a));
}

// The answers of a message by lead number; a number answered twice is
// ambiguous. Lines inside code fences are not read.
std::map<int64_t, lineAnswer> messageAnswers(std::string_view message) {
  std::map<int64_t, lineAnswer> out;
  bool fenced = false;
  while (!message.empty()) {
    std::size_t nl = message.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the rest of the message.
    // Trimming also means that a line ending at the colon has no reason left and does not match.
    std::string line = base::TrimSpace(message.substr(0, nl));
    message = nl == std::string_view::npos ? std::string_view{} : message.substr(nl + 1);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    auto answer = responseLine(line);
    if (!answer) continue;
    // A repeated number keeps its first answer and is marked even when both lines say the same.
    auto [it, fresh] = out.try_emplace(answer->first, std::move(answer->second));
    if (!fresh) it->second.ambiguous = true;
  }
  return out;
}

// The path depends only on the review and the lead, so answering a lead again after a partial
// failure goes to the same record and not to a second one.
base::Status writeFeedback(const std::string& dir, const watch::Pending& p, const std::string& status,
                           std::optional<bool> agrees, const std::string& reason) {
  watch::Feedback f{.ID = p.Lead.ID, .ReviewID = p.ReviewID, .Status = status, .Reason = reason, .Agrees = agrees};
  return watch::Write(watch::feedbackPath(dir, p.ReviewID, p.Lead.ID), f);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace
}  // namespace lead_responses

const base::Error& ErrResponseRequestUnavailable() {
  // One object lives as long as the process, so the returned reference stays valid and comparison
  // by identity works.
  static const base::Error e = base::Error::Sentinel("response request unavailable");
  return e;
}
const base::Error& ErrInvalidLeadResponse() {
  static const base::Error e = base::Error::Sentinel("invalid lead response");
  return e;
}
const base::Error& ErrFixedNeedsAgreement() {
  static const base::Error e = base::Error::Sentinel("fixed response requires agreement");
  return e;
}
const base::Error& ErrDismissedNeedsDisagreement() {
  static const base::Error e = base::Error::Sentinel("dismissed response requires disagreement");
  return e;
}
const base::Error& ErrInvalidResponseStatus() {
  static const base::Error e = base::Error::Sentinel("invalid response status");
  return e;
}

base::Status checkResponseItems(const std::vector<LeadResponse>& items) {
  if (items.empty() || items.size() > kMaxResponseItems) return base::Fail(ErrResponseRequestUnavailable());
  std::set<int64_t> seen;
  for (const LeadResponse& item : items) {
    // The insert both tests and records the number, so a second item with the same number fails
    // here. The reason's length is counted in bytes.
    if (item.Number < 1 || !seen.insert(item.Number).second || lead_responses::blank(item.Reason) ||
        item.Reason.size() > kMaxResponseReason) {
      return base::Fail(ErrInvalidLeadResponse());
    }
    if (item.Status == "fixed") {
      // Comparing with a filled optional refuses a missing value as well as false. The dismissed
      // branch does the same for missing and true, while deferred accepts true, false or none.
      if (item.Agrees != std::optional<bool>(true)) return base::Fail(ErrFixedNeedsAgreement());
    } else if (item.Status == "dismissed") {
      if (item.Agrees != std::optional<bool>(false)) return base::Fail(ErrDismissedNeedsDisagreement());
    } else if (item.Status != "deferred") {
      return base::Fail(ErrInvalidResponseStatus());
    }
  }
  return base::Ok();
}

base::Status validateResponses(std::string_view token, const std::vector<LeadResponse>& items, const watch::Turn& turn) {
  // An empty token is refused before the comparison, because it would otherwise equal the token of
  // a turn that has none.
  if (token.empty() || token != turn.ResponseToken || items.empty() || items.size() > kMaxResponseItems) {
    return base::Fail(ErrResponseRequestUnavailable());
  }
  std::set<int64_t> pending;
  for (const watch::Pending& p : turn.Pending) pending.insert(p.Number);
  // Every item is checked in full before the next: the first failure in
  // item order is the one reported.
  std::set<int64_t> answered;
  for (const LeadResponse& item : items) {
    // A number must belong to a pending lead and appear once in the envelope.
    if (!pending.contains(item.Number) || !answered.insert(item.Number).second) {
      return base::Fail(ErrInvalidLeadResponse());
    }
    // The item is passed as a list of one, so the count and duplicate checks inside cannot fail
    // and only its own content is judged. If item 1 has an unknown status and item 2 is not
    // pending, the status error is reported.
    VELMOR_TRY(checkResponseItems({item}));
  }
  return base::Ok();
}

std::optional<std::string> responsePayload(const base::JSON& value, int depth) {
  std::optional<std::string> result;
  searchToolOutput(value, depth, kMaxToolOutputBytes, [&](const base::JSON& object) {
    auto it = object.find("velmor_responses");
    if (it == object.end()) return false;
    // The member is written back to text because the caller decodes it into a record. Its form is
    // not checked here, so a malformed first envelope still ends the search.
    result = base::Write(*it);
    return true;
  });
  return result;
}

int recordResponsesOutput(const std::string& dir, const std::string& session, const std::string& turn,
                          std::string_view toolResponse) {
  // The size is checked before parsing, so an oversized response costs no decoding work.
  if (toolResponse.size() > kMaxToolOutputBytes) return 0;
  auto doc = base::Parse(toolResponse);
  if (!doc) return 0;
  auto payload = responsePayload(*doc, 0);
  if (!payload) return 0;
  responseEnvelope env;
  // Member names must match exactly, including case, and an envelope made for another session is
  // ignored.
  if (!base::Unmarshal(*payload, env, base::DecodeOptions{.fold_case = false}) || env.Session != session) return 0;
  const watch::Owner owner{session, turn};
  int recorded = 0;
  (void)watch::Locked(dir, session, [&]() -> base::Status {
    const std::string path = watch::TurnPath(dir, session);
    watch::Turn t;
    // Every early exit returns Ok because the caller drops the status. The count, which stays 0
    // until the end, is what reports failure.
    if (!watch::Read(path, t) || t.Owner != owner) return base::Ok();
    // The whole envelope is checked before anything is written, so one bad item means that none is
    // recorded.
    if (!validateResponses(env.Request, env.Items, t)) return base::Ok();
    std::vector<watch::Pending> remaining;
    for (const watch::Pending& p : t.Pending) {
      // With leads 1, 2 and 3 pending and answers for 1 and 3, only lead 2 goes into the remaining
      // list.
      auto item = std::find_if(env.Items.begin(), env.Items.end(),
                               [&](const LeadResponse& r) { return r.Number == p.Number; });
      if (item == env.Items.end()) {
        remaining.push_back(p);
        continue;
      }
      // The records already written stay: each stands for an answer given.
      if (!lead_responses::writeFeedback(dir, p, item->Status, item->Agrees, base::TrimSpace(item->Reason))) {
        // The turn is not rewritten in this case, so every lead stays pending and the count stays
        // 0.
        return base::Ok();
      }
    }
    t.Pending = std::move(remaining);
    if (!watch::Write(path, t)) return base::Ok();
    // Set only after the turn is stored. Validation has shown that each item names a different
    // pending number, so the item count is the number of answers recorded.
    recorded = static_cast<int>(env.Items.size());
    return base::Ok();
  });
  return recorded;
}

void collectResponseLines(const std::string& dir, const std::string& session, const std::string& turn,
                          std::string_view lastMessage, const watch::Turn& copy) {
  const watch::Owner owner{session, turn};
  // The hook's own copy allows an early exit without taking the lock. It may be out of date by the
  // time the lock is held, so the owner is checked again on a new read.
  if (copy.Owner != owner || lastMessage.size() > kMaxToolOutputBytes) return;
  auto answers = lead_responses::messageAnswers(lastMessage);
  if (answers.empty()) return;
  (void)watch::Locked(dir, session, [&]() -> base::Status {
    const std::string path = watch::TurnPath(dir, session);
    watch::Turn t;
    if (!watch::Read(path, t) || t.Owner != owner) return base::Ok();
    std::vector<watch::Pending> remaining;
    for (const watch::Pending& p : t.Pending) {
      auto it = answers.find(p.Number);
      // Each lead is judged separately, unlike in the envelope: an ambiguous or overlong answer to
      // lead 2 does not hold back a good one to lead 1.
      bool usable = it != answers.end() && !it->second.ambiguous && it->second.Reason.size() <= kMaxResponseReason;
      // The write is attempted only for a usable answer, and a failed write falls through to keep
      // the lead pending.
      if (usable && lead_responses::writeFeedback(dir, p, it->second.Status, it->second.Agrees, it->second.Reason)) {
        continue;
      }
      remaining.push_back(p);
    }
    // Equal sizes mean that no lead was answered, so the turn is left untouched.
    if (remaining.size() == t.Pending.size()) return base::Ok();
    t.Pending = std::move(remaining);
    (void)watch::Write(path, t);
    return base::Ok();
  });
}

base::Result<std::string> responseInstructions(const std::string& dir, const base::Environment& env,
                                               const watch::Config& cfg, const watch::Turn& turn) {
  // The directory, session and token are each quoted as one shell word, so a space in a path does
  // not split the argument. An error while building the command line is returned instead of the
  // text.
  VELMOR_ASSIGN(std::string command,
                agentCommandLine(env, cfg,
                                 "watch respond --state " + shellWord(dir) + " --session " +
                                     shellWord(turn.Owner.Session) + " --request " + shellWord(turn.ResponseToken)));
  std::string out(lead_responses::kResponseInstructions);
  auto put = [&out](std::string_view mark, std::string_view value) {
    // Only the first occurrence of a mark is replaced, and a mark that is absent changes nothing.
    std::size_t at = out.find(mark);
    if (at != std::string::npos) out.replace(at, mark.size(), value);
  };
  // The guidance holds no placeholder, while the command holds paths.
  put("{closing}", kClosingGuidance);
  // This mark stands earlier in the text than {closing}. Were it filled first, a state directory
  // named "{closing}" would receive the guidance in place of the real mark.
  put("{command}", command);
  return out;
}

}  // namespace velmor::hooks
