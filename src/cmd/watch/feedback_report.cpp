/*
 * Turns one watcher answer into the JSON and text handed to a coding agent. reportOf condenses the
 * answer into a report, and the JSON writer, the Stop decisions and the finding instructions read
 * that report instead of counting again. Nothing is kept between calls. Where acknowledgement
 * commands are needed, watchNoticeCommands has to run before reportOf, because the report holds
 * copies of the notices. The Stop decisions are chains of early returns, so the order of their
 * tests settles which message wins when several conditions hold.
 */
#include "cmd/watch/feedback_report.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/watch/agent_texts.h"
#include "ferrowick/notice_render.h"
#include "ferrowick/notices_json.h"
#include "hooks/hook_input.h"
#include "sessionwatch/records_json.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::cmd {
namespace feedback_report {
namespace {

using sessionwatch::Finding;
using sessionwatch::Response;

struct detail {
  std::string repository;
  std::string path;
  int64_t line = 0;
  std::string concern;
  std::string reason;
};

// The report before it is written: what the Stop rules and the commands
// read of it besides its JSON form.
struct report {
  // Errors, unanswered findings, a pending review or an open assessment request each make this
  // false; waiting notices do not.
  bool complete = false;
  // Can be true while notices is empty, when a non-blocking notice is held back until the review
  // settles.
  bool noticesPending = false;
  std::string nextAction;
  std::string summary;
  std::string replyInstructions;
  std::vector<ferrowick::ClientNotice> notices;
  // Counts every finding. The four counts below can add up to less, since a status reportOf does
  // not know enters none of them.
  int suggestions = 0;
  int fixed = 0;
  int disagreed = 0;
  int deferred = 0;
  int unanswered = 0;
  std::vector<std::pair<std::string, std::string>> reviews;  // repository, URL; sorted
  std::vector<detail> fixes;
  std::vector<detail> deferredFindings;
  std::vector<std::string> errors;

  // Looks at the filtered list, so a blocking notice with NotifyUser unset does not count.
  bool hasBlockingNotice() const {
    return std::any_of(notices.begin(), notices.end(), [](const auto& n) { return n.Blocking; });
  }
};

// The last element of a path, as the agent reads a repository's name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/w/a/" has become "/w/a" and yields "a". The loop keeps
  // the last character, which leaves "/" for the next test.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name inside a Markdown link's text.
std::string linkText(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The backslash is escaped too; otherwise one at the end of a name would escape the bracket
    // that closes the link text. A name x[1]\y comes out as x\[1\]\\y.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '[' || c == ']') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

detail detailOf(const Finding& f) {
  return {.repository = f.Repository,
          .path = f.Lead.Path,
          .line = f.Lead.Line,
          .concern = f.Lead.Concern,
          .reason = f.Disposition ? f.Disposition->Reason : ""};
}

std::string subjectOf(const report& r) {
  std::vector<std::string> links;
  for (const auto& [repo, url] : r.reviews) links.push_back("[changes in " + linkText(baseName(repo)) + "](" + url + ")");
  if (links.empty()) return "the changes";
  if (links.size() == 1) return "the " + links.front();
  std::string out = "the ";
  // Stops before the last link, which the return joins with "and". Three links A, B, C give "the
  // A, B and C"; two give "the A and B".
  for (size_t i = 0; i + 1 < links.size(); ++i) {
    if (i > 0) out += ", ";
    out += links[i];
  }
  return out + " and " + links.back();
}

// The steps build on each other: counts and errors decide complete, the links feed the summary,
// and the summary and notices decide the next action. Moving one up would make it read fields that
// are still at their defaults.
report reportOf(const Response& a) {
  report r;
  r.suggestions = static_cast<int>(a.Findings.size());
  for (const Finding& f : a.Findings) {
    if (!f.Disposition) {
      ++r.unanswered;
    } else if (f.Disposition->Status == "fixed") {
      ++r.fixed;
      r.fixes.push_back(detailOf(f));
    } else if (f.Disposition->Status == "deferred") {
      ++r.deferred;
      r.deferredFindings.push_back(detailOf(f));
    } else if (f.Disposition->Status == "dismissed") {
      // Dismissed findings are only counted; unlike fixed and deferred ones they get no detail
      // list.
      ++r.disagreed;
    }
  }

  // Keyed by repository, so several findings in one repository share a single link, and the map's
  // order gives the sorted list kept in reviews.
  std::map<std::string, std::string> links;
  for (const Finding& f : a.Findings) {
    if (!f.URL.empty()) links[f.Repository] = f.URL;
  }
  // Runs after the findings so that a result's URL replaces one taken from a finding of the same
  // repository.
  for (const sessionwatch::Result& res : a.Results) {
    if (!res.URL.empty()) links[res.Repository] = res.URL;
  }
  r.reviews.assign(links.begin(), links.end());

  for (const sessionwatch::Result& res : a.Results) {
    // A result adds at most one error. Its own text is preferred, whatever the status; the general
    // sentence is used when the text is empty and the status is neither ready nor unchanged.
    if (!res.Error.empty()) {
      r.errors.push_back(res.Error);
    } else if (res.Status != sessionwatch::kStatusReady && res.Status != sessionwatch::kStatusUnchanged) {
      r.errors.push_back("Review did not complete for " + res.Repository);
    }
  }
  if (!a.Error.empty()) r.errors.push_back(a.Error);

  const bool assessing = !a.HypothesisRequests.empty();
  r.complete = !a.ReviewPending && r.unanswered == 0 && r.errors.empty() && !assessing;
  const std::string subject = subjectOf(r);
  // Errors outrank a pending review, which outranks unanswered findings. If there are no findings,
  // or all were dismissed, no branch applies and the summary stays empty, which the reply
  // instructions and next action below depend on.
  if (!r.errors.empty()) {
    r.summary = "Velmor could not complete its review of " + subject + ".";
  } else if (a.ReviewPending || assessing) {
    r.summary = "Velmor review is still in progress.";
  } else if (r.unanswered > 0) {
    r.summary = "Velmor reviewed " + subject + "; assessment is not yet complete.";
  } else if (r.fixed > 0) {
    r.summary = "Velmor reviewed " + subject + "; I agreed with concerns it raised and fixed them.";
    if (r.deferred > 0 && r.complete) r.summary += " Some concerns remain deferred.";
  } else if (r.deferred > 0) {
    r.summary = "Velmor reviewed " + subject + "; some concerns remain deferred.";
  }

  // Unlike complete, this ignores errors: a review that failed with nothing left to wait for still
  // releases its notices.
  const bool settled = !a.ReviewPending && r.unanswered == 0 && !assessing;
  for (const ferrowick::ClientNotice& n : a.Notices) {
    if (!n.NotifyUser) continue;
    r.noticesPending = true;
    // A blocking notice is listed at once, others only when settled. During a pending review a
    // plain advisory therefore sets noticesPending but is not listed.
    if (n.Blocking || settled) r.notices.push_back(n);
  }
  // Needs at least one result, so an answer with nothing in it gets no reply instructions.
  if (r.complete && !r.noticesPending && r.summary.empty() && !a.Results.empty()) {
    r.replyInstructions =
        "Answer the current user request with the task outcome and material caveats. Give the clean review outcome "
        "only if the user asked for review status in this turn. Deliver any required advisories.";
  }

  if (!r.complete) {
    // A failure is reported only once nothing else is outstanding. With an error and one
    // unanswered finding the action is still finish_review.
    r.nextAction = !r.errors.empty() && settled ? "report_review_failure" : "finish_review";
  }
  // Replaces the action chosen above. A listed notice takes precedence over review work, and a
  // blocking one over the rest.
  if (r.hasBlockingNotice()) {
    r.nextAction = "display_blocking_notice";
  } else if (!r.notices.empty()) {
    r.nextAction = r.summary.empty() ? "display_notice" : "report_review_then_display_notice";
  }
  return r;
}

base::JSON detailsJSON(const std::vector<detail>& details) {
  base::JSON out = base::JSON::array();
  for (const detail& d : details) {
    base::JSON o = base::JSON::object();
    o["repository"] = d.repository;
    o["path"] = d.path;
    o["line"] = d.line;
    o["concern"] = d.concern;
    o["reason"] = d.reason;
    out.push_back(std::move(o));
  }
  return out;
}

// Optional keys are left out when they have no value, while the summary, counts and lists are
// written even when empty, so a reader can rely on those being present. Keys appear in the order
// they are assigned here.
base::JSON reportJSON(const report& r, const Response& a, std::string_view findingInstructions) {
  base::JSON o = base::JSON::object();
  o["complete"] = r.complete;
  o["review_complete"] = r.complete;
  o["notices_pending"] = r.noticesPending;
  if (!r.nextAction.empty()) o["next_action"] = r.nextAction;
  o["suggested_summary"] = r.summary;
  if (!r.replyInstructions.empty()) o["reply_instructions"] = r.replyInstructions;
  if (!findingInstructions.empty()) o["finding_instructions"] = std::string(findingInstructions);
  if (!r.notices.empty()) {
    base::JSON notices = base::JSON::array();
    for (const auto& n : r.notices) notices.push_back(ferrowick::NoticeToJSON(n));
    o["notices"] = std::move(notices);
    o["notice_instructions"] = std::string(noticeDeliveryRules());
  }
  // Consent comes from the answer itself, because the report does not carry it.
  if (a.Consent) o["consent"] = base::EncodeValue(*a.Consent);
  o["suggestions"] = r.suggestions;
  o["fixed"] = r.fixed;
  o["disagreed"] = r.disagreed;
  o["deferred"] = r.deferred;
  o["unanswered"] = r.unanswered;
  base::JSON reviews = base::JSON::array();
  for (const auto& [repo, url] : r.reviews) reviews.push_back(base::JSON{{"repository", repo}, {"url", url}});
  o["reviews"] = std::move(reviews);
  o["fixes"] = detailsJSON(r.fixes);
  o["deferred_findings"] = detailsJSON(r.deferredFindings);
  o["errors"] = r.errors;
  return o;
}

base::JSON systemMessage(std::string text) { return base::JSON{{"systemMessage", std::move(text)}}; }

base::JSON block(std::string reason) { return base::JSON{{"decision", "block"}, {"reason", std::move(reason)}}; }

base::JSON stopContext(std::string_view text) { return hooks::contextDecision("Stop", text); }

base::JSON allow() { return base::JSON::object(); }

// Folds each run of white space into one space, so "a\n  b" and "a b" compare equal.
std::string words(std::string_view text) { return base::Join(base::Fields(text), " "); }

}  // namespace
}  // namespace feedback_report


base::JSON makeFeedbackReport(const sessionwatch::Response& answer, std::string_view findingInstructions) {
  using namespace feedback_report;
  return reportJSON(reportOf(answer), answer, findingInstructions);
}

std::string feedbackReport(const sessionwatch::Response& answer) { return base::WriteIndented(makeFeedbackReport(answer)); }

sessionwatch::Response watchNoticeCommands(std::string_view executable, std::string_view key, const sessionwatch::Response& answer) {
  using namespace feedback_report;
  // Works on a copy, so the caller's notices keep the commands they came with.
  sessionwatch::Response out = answer;
  for (ferrowick::ClientNotice& n : out.Notices) {
    if (!n.NotifyUser) continue;
    if (n.Blocking) {
      // One element per argument with no shell quoting, so an executable path containing a space
      // stays a single argument.
      n.AcknowledgeCommand = {std::string(executable), "watch", "notice-ack", "--control", std::string(key),
                              "--id", n.ID, "--revision", std::to_string(n.Revision)};
    } else {
      // A command that arrived with the answer is removed, so a non-blocking notice carries the
      // flag and no command.
      n.AcknowledgeAfterReply = true;
      n.AcknowledgeCommand.clear();
    }
  }
  return out;
}

bool noticeAppearsInReply(std::string_view reply, const ferrowick::ClientNotice& notice) {
  using namespace feedback_report;
  std::string said = words(reply);
  // Needed because searching for an empty string succeeds even in an empty one.
  if (said.empty()) return false;
  return said.find(words(ferrowick::AdvisoryMarkdown(notice))) != std::string::npos;
}

// Gathers from all results first, then picks one output: leads block, otherwise errors are shown,
// otherwise the number of ready results, otherwise the empty object.
base::JSON turnHookResult(const sessionwatch::Response& answer) {
  using namespace feedback_report;
  std::vector<std::string> links, errors, leads;
  int ready = 0;
  for (const sessionwatch::Result& res : answer.Results) {
    if (!res.URL.empty()) links.push_back("[Velmor review](" + res.URL + ")");
    if (res.Status == sessionwatch::kStatusReady) ++ready;
    if (!res.Error.empty()) errors.push_back(baseName(res.Repository) + ": " + res.Error);
    for (const ferrowick::WorkspaceLead& l : res.Leads) {
      // Leads with an invalid path or without a positive line number are not listed.
      if (!sourcesnapshot::ValidPath(l.Path) || l.Line <= 0) continue;
      leads.push_back(fmt::format("{} — {}:{}: {}\nCheck: {}", baseName(res.Repository), l.Path, l.Line, l.Concern,
                                  l.Check));
    }
  }
  // Starts with its own line break, so it can be appended to any of the messages and adds nothing
  // when there are no links.
  const std::string suffix = links.empty() ? "" : "\n" + base::Join(links, "\n");
  if (!leads.empty()) return block("Velmor Quick review findings:\n" + base::Join(leads, "\n\n") + suffix);
  if (!errors.empty()) return systemMessage("Velmor Quick review was not completed:\n" + base::Join(errors, "\n") + suffix);
  // Unchanged results are not counted; if there is nothing else, the output is the empty object.
  if (ready > 0) {
    return systemMessage(
        fmt::format("Velmor Quick review completed for {} repositories; no findings returned.", ready) + suffix);
  }
  return allow();
}

base::JSON finalFeedbackHook(const sessionwatch::Response& answer) {
  using namespace feedback_report;
  // The first troubled result decides. One with error text hands the whole answer to
  // turnHookResult, which reports on all results; one with just an unfinished status gives the
  // general message.
  for (const sessionwatch::Result& res : answer.Results) {
    if (!res.Error.empty()) return turnHookResult(answer);
    if (res.Status != sessionwatch::kStatusReady && res.Status != sessionwatch::kStatusUnchanged) {
      return systemMessage("Velmor review did not complete; no final review summary is available.");
    }
  }
  return allow();
}

base::JSON claudeStopFeedback(std::string_view executable, std::string_view key, bool stopHookActive,
                              const sessionwatch::Response& answer) {
  using namespace feedback_report;
  const sessionwatch::Response a = watchNoticeCommands(executable, key, answer);
  const report r = reportOf(a);
  // Meant to be run in a shell, hence the quoted executable, unlike the argument list in
  // watchNoticeCommands.
  const std::string results = fmt::format("Run {} watch results --control {}.", quotedExecutable(executable), key);
  const bool assessing = !a.HypothesisRequests.empty();
  constexpr std::string_view kIncomplete = "Velmor review is incomplete. ";
  constexpr std::string_view kAssessmentStillPending =
      "Velmor review is incomplete. A previously handed-off assessment is still pending.";

  if (r.complete && !r.noticesPending) return finalFeedbackHook(a);
  // Once the agent has already been sent back, a blocking notice is shown in its terminal form
  // instead of asking for another read of the results.
  if ((stopHookActive || a.RepeatedStopHandoff || a.FindingStopFollowup) && r.hasBlockingNotice()) {
    std::vector<std::string> parts;
    if (!r.errors.empty()) {
      parts.push_back(std::string(kIncomplete) + base::Join(r.errors, " "));
    } else if (a.RepeatedStopHandoff) {
      parts.emplace_back(kAssessmentStillPending);
    }
    for (const auto& n : r.notices) {
      if (n.Blocking) parts.push_back(ferrowick::AdvisoryTerminal(n));
    }
    return systemMessage(base::Join(parts, "\n\n"));
  }
  // Only the first handoff of an assessment asks for work. With RepeatedStopHandoff set, the next
  // test merely states that it is pending.
  if (assessing && !a.RepeatedStopHandoff) {
    return stopContext(
        "Velmor is waiting for a Quick review assessment. If the submission was denied, report the denial and end "
        "the turn. If it was not denied, read the pending request. " +
        results +
        " Read the full output without piping or truncating it. Handle the request, then read results again before "
        "finishing. Do not repeat this instruction to the user.");
  }
  if (assessing) return systemMessage(std::string(kAssessmentStillPending));
  // Comes before the follow-up below, so a denied permission ends in a message and not in another
  // request for decisions.
  if (r.unanswered > 0 && a.FindingToolDenied) {
    return systemMessage("Velmor review is incomplete. Permission to read or record finding decisions was denied.");
  }
  if (a.FindingStopFollowup && r.unanswered > 0 && r.errors.empty()) {
    return stopContext("Velmor still needs your decisions on findings already handed off. " +
                       findingDecisionInstructions(executable, key));
  }
  if (stopHookActive) {
    if (!r.errors.empty()) return systemMessage(std::string(kIncomplete) + base::Join(r.errors, " "));
    if (r.unanswered > 0) {
      return systemMessage("Velmor review is incomplete. Claude has not recorded all review decisions.");
    }
    if (!r.notices.empty()) {
      return systemMessage("Velmor has an advisory awaiting delivery. If permitted, read the current notice. " +
                           results);
    }
    // Reached only while a review is pending. With no errors, every result is ready or unchanged,
    // so this yields the empty object.
    return finalFeedbackHook(a);
  }
  const std::string next =
      std::string(r.complete ? "Velmor has a notice to display." : "Velmor review needs follow-up.") + " " + results;
  // Quotes the first error only, where the messages above join them all.
  if (!r.errors.empty()) return block(std::string(kIncomplete) + r.errors.front() + " " + next);
  return stopContext(next);
}

// Takes neither executable nor key, so its texts hold no command lines and the notices are used as
// they arrived.
base::JSON codexStopFeedback(bool stopHookActive, const sessionwatch::Response& answer) {
  using namespace feedback_report;
  const report r = reportOf(answer);
  const bool assessing = !answer.HypothesisRequests.empty();
  if (!r.errors.empty()) return finalFeedbackHook(answer);
  if (!r.notices.empty()) return block("Velmor has an advisory awaiting delivery.");
  if (answer.RepeatedStopHandoff && assessing && r.unanswered == 0) {
    if (!answer.OtherReviewPending) return allow();
    if (stopHookActive) return systemMessage("Velmor has another Quick review in progress.");
    return block(
        "Velmor has another Quick review in progress. Read the watch results for its next request. If blocked, "
        "explain why the review is incomplete.");
  }
  // An unfinished review alone is reported only when stopHookActive is set; unanswered findings
  // are reported either way.
  if (r.unanswered > 0 || (stopHookActive && !r.complete)) {
    return systemMessage(
        "Velmor review handling is incomplete. Findings or advisories remain unresolved. Respect permission denials; "
        "explain the blocker instead of repeatedly retrying.");
  }
  // Seen on a first stop only: with stopHookActive an open assessment makes the report incomplete
  // and the test above has already returned.
  if (assessing) return block("Velmor still has review work for you. Check Velmor before finishing.");
  return finalFeedbackHook(answer);
}

std::string feedbackInstructionsForHook(std::string_view executable, std::string_view key, const sessionwatch::Response& answer) {
  using namespace feedback_report;
  const sessionwatch::Response a = watchNoticeCommands(executable, key, answer);
  const report r = reportOf(a);
  std::string out = feedbackNotices(r.notices);

  // Points into the local copy a, which outlives the list.
  std::vector<const Finding*> undecided;
  for (const Finding& f : a.Findings) {
    if (!f.Disposition) undecided.push_back(&f);
  }
  if (undecided.empty()) return out;

  out += watchConsentInstructions(a.Consent);
  out += fmt::format(
      "Velmor has {} finding(s) awaiting your decision. Investigate each; do not infer a disposition from silence or "
      "edits.\n",
      undecided.size());
  // Filled in the same loop as the numbered text, so item 1 of the text is the first object. The
  // IDs are given; status, reason and agrees are left for the agent.
  base::JSON decisions = base::JSON::array();
  for (size_t i = 0; i < undecided.size(); ++i) {
    const Finding& f = *undecided[i];
    out += fmt::format("\n{}. {} — {}:{}: {}\nCheck: {}\n", i + 1, baseName(f.Repository), f.Lead.Path, f.Lead.Line,
                       f.Lead.Concern, f.Lead.Check);
    base::JSON d = base::JSON::object();
    d["review_id"] = f.ReviewID;
    d["lead_id"] = f.Lead.ID;
    d["status"] = "";
    d["reason"] = "";
    d["agrees"] = nullptr;
    decisions.push_back(std::move(d));
  }
  // The quoted delimiter stops the shell from expanding anything inside the JSON. The closing word
  // must stand alone on its line, hence the line breaks on both sides.
  out += fmt::format(
      "\nRecord every decision in Velmor using this command after filling in status, agrees, and reason:\n"
      "{} watch findings respond --control {} <<'VELMOR_RESPONSES'\n{}\nVELMOR_RESPONSES\n",
      quotedExecutable(executable), key, base::WriteIndented(decisions));
  out +=
      "Use status=fixed with agrees=true only for a verified fix; dismissed with agrees=false for a disproved "
      "finding; deferred for an unresolved or out-of-scope finding (agrees=null if unassessed). Give a specific "
      "reason for each. A failed submission is not recorded. Respect permission denials; otherwise resolve the error "
      "before retrying.\nKeep the response JSON in your tool call. Do not dump the findings into the user's answer. ";
  out += "After recording decisions, run watch results with the same control key before answering. ";
  out += "Display any pending advisories and execute their exact acknowledgement commands only after user-visible "
         "display.";
  return out;
}

}  // namespace velmor::cmd
