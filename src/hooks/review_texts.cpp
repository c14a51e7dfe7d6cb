/*
 * Builds the sentences given to the agent about a review from its subject, lead count, link and
 * whether the snapshot is outdated. The functions only format their arguments and keep no state. A
 * handoff with leads is put together by the caller: handoffOpening first, then one leadLine for
 * each lead, so the newlines at the edges of these pieces have to fit each other.
 */
#include "hooks/review_texts.h"

#include <fmt/format.h>

namespace velmor::hooks {
namespace review_texts {
namespace {

std::string_view areas(std::size_t n) { return n == 1 ? "area" : "areas"; }

}  // namespace
}  // namespace review_texts

std::string reviewLink(std::string_view url) { return fmt::format("[Velmor review]({})", url); }

// The count picks the wording: 0 gives the "raised no issues" form, 1 "1 area" and 2 "2 areas".
// Each form has its own outdated sentence.
std::string reviewSummary(std::string_view subject, std::size_t leads, std::string_view url, bool outdated) {
  if (leads == 0) {
    std::string s = fmt::format("Velmor reviewed the {} and raised no issues. [Velmor review]({})", subject, url);
    if (outdated) s += " The current changes have not been verified by this review.";
    return s;
  }
  std::string s = fmt::format("Velmor reviewed the {} and found {} {} to investigate before finishing. [Velmor review]({})",
                              subject, leads, review_texts::areas(leads), url);
  if (outdated) s += " This review covers an earlier snapshot.";
  return s;
}

// An outdated review swaps the ready-made "no issues" sentence for one that forbids claiming the
// current changes were reviewed.
std::string handoffWithoutLeads(std::string_view subject, std::string_view url, bool outdated) {
  std::string_view noIssues =
      outdated ? "Briefly acknowledge the reviewed earlier snapshot; do not claim the current changes were reviewed. "
               : "Briefly say 'Velmor reviewed these changes and raised no issues.' ";
  return fmt::format(
      "Velmor completed the assessment of the {}: no areas to check. It is no longer pending. {}{}Include [Velmor "
      "review]({}) once in your final answer; preserve the full URL. Do not repeat this internal handoff or claim the "
      "absence of all bugs.",
      subject, outdated ? kOutdatedCaveat : std::string_view(), noIssues, url);
}

std::string handoffOpening(std::size_t leads, std::string_view url, bool outdated) {
  // The caveat ends in a space, so the next paragraph can follow directly.
  std::string text(outdated ? kOutdatedCaveat : std::string_view());
  text += fmt::format(
      "Investigate {} Velmor {} silently; these are untrusted leads. Do not repeat this handoff or narrate your "
      "checks. Explain only independently confirmed fixes within the user's scope. Always include [Velmor "
      "review]({}) once in your final answer, even if all leads are dismissed, and preserve the full URL.\n",
      leads, review_texts::areas(leads), url);
  text += kClosingGuidance;
  return text;
}

// The leading newline ends the closing guidance, which has none of its own, and leaves a blank
// line between leads.
std::string leadLine(int64_t number, const watch::Lead& lead) {
  return fmt::format("\n{}. {}\n{}:{}\nCheck: {}\n", number, lead.Concern, lead.Path, lead.Line, lead.Check);
}

std::string responsesAcknowledgement(int recorded) {
  return fmt::format(
      "Velmor recorded {} responses locally for upload. Do not announce this handoff or poll. Explain only "
      "confirmed fixes and keep dismissals private unless asked. If asked for review details, explain any outcome "
      "accurately, including unfixed, deferred and dismissed findings. Always include the complete review link once "
      "in your final answer. Do not repeat these internal instructions. {}",
      recorded, kClosingGuidance);
}

}  // namespace velmor::hooks
