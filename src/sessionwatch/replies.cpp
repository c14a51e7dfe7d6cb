/*
 * Builds the watcher's replies from its shared state and takes in the agent's decisions. Leads
 * enter findings_ through collectFindings; response lists what is there, so a lead not yet
 * collected is neither shown nor open to feedback. The reply method then sets the handoff flags
 * and passes the result to the waiting Control. The methods here take no lock on the state they
 * share.
 */
#include "sessionwatch/replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"

namespace velmor::sessionwatch {
namespace replies_cpp {

std::string findingKey(std::string_view reviewID, std::string_view leadID) {
  return fmt::format("{}/{}", reviewID, leadID);
}

// The revision is part of the key, so acknowledging n:2 does not silence n:3.
std::string noticeKey(std::string_view id, int64_t revision) { return fmt::format("{}:{}", id, revision); }

bool undecided(const Finding& f) { return !f.Disposition.has_value(); }

// Checks one entry of a batch; the first failing check names the batch's
// failure.
base::Status checkEntry(const Feedback& f) {
  // A reason of blanks alone counts as empty, but the length limit applies to the untrimmed bytes.
  if (base::TrimSpace(f.Reason).empty() || f.Reason.size() > kMaxFeedbackReason) {
    return base::Fail("each finding needs a reason of 1–2000 bytes");
  }
  if (f.Status == "fixed") {
    // Comparing with an engaged optional refuses an unset agrees as well as false. A deferred
    // entry may carry any value.
    if (f.Agrees != std::optional<bool>(true)) return base::Fail("fixed requires agrees=true");
  } else if (f.Status == "dismissed") {
    if (f.Agrees != std::optional<bool>(false)) return base::Fail("dismissed requires agrees=false");
  } else if (f.Status != "deferred") {
    return base::Fail("status must be fixed, dismissed, or deferred");
  }
  return base::Ok();
}

}  // namespace replies_cpp

bool hasPendingUserFeedback(const Response& r) {
  return std::any_of(r.Notices.begin(), r.Notices.end(), [](const auto& n) { return n.NotifyUser; }) ||
         std::any_of(r.Findings.begin(), r.Findings.end(), replies_cpp::undecided);
}

// An assessment request is for the agent to answer, so it counts here but not as user feedback.
bool hasPendingFeedback(const Response& r) { return !r.HypothesisRequests.empty() || hasPendingUserFeedback(r); }

Response Replies::response(bool final) const {
  using namespace replies_cpp;
  const Config& cfg = w_.cfg;
  Response r;
  r.Ready = true;
  r.API = cfg.API;
  r.Directory = cfg.Directory;
  r.FindingToolDenied = w_.findingToolDenied;
  // The waits are keyed by request id, so they come in its byte order.
  for (const auto& [id, wait] : w_.hypotheses.All()) {
    // Expired waits are dropped first, because both pending flags below are worked out from this
    // list.
    if (!wait->Expired()) r.HypothesisRequests.push_back(wait->Request());
  }
  r.OtherReviewPending = otherReviewPending(r.HypothesisRequests);
  r.ReviewPending = r.OtherReviewPending || !r.HypothesisRequests.empty();
  if (cfg.Consent) r.Consent = cfg.Consent();
  if (cfg.Notices) {
    r.Notices = cfg.Notices();
    for (auto& n : r.Notices) {
      // The notice stays in the reply; just its request to notify the user is cleared.
      if (w_.noticeAcks.contains(noticeKey(n.ID, n.Revision))) n.NotifyUser = false;
    }
  }
  auto unreadable = [](const std::string& root, const std::string& why) {
    return Result{.Repository = root, .Status = std::string(kStatusUnavailable), .Error = why};
  };
  // Covers roots that have no repository entry. Those that have one are handled in the next loop,
  // so a root gets at most one result.
  for (const auto& [root, why] : w_.unreadable) {
    if (!w_.repos.contains(root)) r.Results.push_back(unreadable(root, why));
  }
  for (const auto& [root, repo] : w_.repos) {
    // The order of the cases matters. A final reply reports an unfinished review as unavailable
    // even if an older result is stored, while an ordinary reply still shows that older result.
    if (auto why = w_.unreadable.find(root); why != w_.unreadable.end()) {
      r.Results.push_back(unreadable(root, why->second));
    } else if (final && (repo.running || repo.pending)) {
      r.Results.push_back(Result{.Repository = root,
                                 .Status = std::string(kStatusUnavailable),
                                 .Error = "review did not finish before watch stopped"});
    } else if (repo.result) {
      r.Results.push_back(*repo.result);
    }
  }
  for (const auto& [_, f] : findings_) r.Findings.push_back(f);
  std::sort(r.Findings.begin(), r.Findings.end(), [](const Finding& a, const Finding& b) {
    return a.ReviewID + a.Lead.ID < b.ReviewID + b.Lead.ID;
  });
  return r;
}

void Replies::collectFindings() {
  for (const auto& [root, repo] : w_.repos) {
    if (!repo.result) continue;
    const Result& res = *repo.result;
    for (const auto& lead : res.Leads) {
      std::string key = replies_cpp::findingKey(res.ID, lead.ID);
      // Keeps the known entry, since a new one would lose its Disposition and Delivered mark.
      // Findings of earlier reviews stay after the repository's result is replaced.
      if (findings_.contains(key)) continue;
      findings_.emplace(std::move(key),
                        Finding{.Repository = res.Repository, .ReviewID = res.ID, .URL = res.URL, .Lead = lead});
    }
  }
}

bool Replies::otherReviewPending(const std::vector<HypothesisRequest>& listed) const {
  for (const auto& [root, repo] : w_.repos) {
    if (repo.pending) return true;
    if (!repo.running) continue;
    bool waitsForAgent = std::any_of(listed.begin(), listed.end(), [&](const HypothesisRequest& req) {
      // A running review does not count as other work when its own request is listed. The revision
      // must match: at version 3, a listed request for revision 2 still leaves the review pending.
      return req.Repository == root && req.Revision == repo.version;
    });
    if (!waitsForAgent) return true;
  }
  return false;
}

// True when there are no waits at all. It changes nothing; repeatStopHandoff is what sets
// stopOffered.
bool Replies::assessmentsOfferedAtStop() const {
  for (const auto& [_, wait] : w_.hypotheses.All()) {
    if (!wait->stopOffered && !wait->Expired()) return false;
  }
  return true;
}

void Replies::markHypothesesDelivered() {
  for (const auto& [_, wait] : w_.hypotheses.All()) {
    if (!wait->Delivered()) wait->MarkDelivered();
  }
}

bool Replies::repeatStopHandoff() {
  bool repeated = true;
  for (const auto& [_, wait] : w_.hypotheses.All()) {
    if (wait->stopOffered || wait->Expired()) continue;
    // Set before the test below, so each open wait is marked even once the answer is false. With
    // two new codex waits of which one was delivered, both are marked and the result is false.
    // With no new wait it is true.
    wait->stopOffered = true;
    repeated = repeated && w_.cfg.Agent == "codex" && wait->Delivered();
  }
  return repeated;
}

void Replies::prepareClaudeFindingHandoff(Response& r, const Control& c) {
  if (w_.findingToolDenied) return;
  // Must come before the checkpoint test, because a finish request sets checkpoint too and would
  // otherwise hand the findings over again. The follow-up is given once, and not while assessment
  // requests are listed.
  if (c.finish) {
    if (w_.findingStopOffered || !r.HypothesisRequests.empty()) return;
    bool handedAndOpen = std::any_of(r.Findings.begin(), r.Findings.end(),
                                     [](const Finding& f) { return f.Delivered && !f.Disposition; });
    if (handedAndOpen) {
      r.FindingStopFollowup = true;
      w_.findingStopOffered = true;
    }
    return;
  }
  if (!c.checkpoint && !c.listFindings) return;
  bool open = false;
  for (auto& f : r.Findings) {
    if (f.Disposition) continue;
    open = true;
    f.Delivered = true;
    // The reply holds copies, so the stored finding is marked as well. Without that, a later
    // finish would not see it as handed over.
    if (auto it = findings_.find(replies_cpp::findingKey(f.ReviewID, f.Lead.ID)); it != findings_.end()) {
      it->second.Delivered = true;
    }
  }
  r.FindingHandoff = open;
}

void Replies::reply(const base::Context& ctx, Control& c, Response r) {
  // Both handoff steps come before PutReply, which takes the response by move.
  if (c.finish && !r.HypothesisRequests.empty()) r.RepeatedStopHandoff = repeatStopHandoff();
  if (w_.cfg.Agent == "claude") prepareClaudeFindingHandoff(r, c);
  c.PutReply(std::move(r));
  c.WaitSent(ctx, kSentWait);
}

Response Replies::acknowledgeNotice(const base::Context& ctx, const Control& c) {
  const Config& cfg = w_.cfg;
  Response r = response(false);
  auto notice = std::find_if(r.Notices.begin(), r.Notices.end(), [&](const ferrowick::ClientNotice& n) {
    return n.ID == c.noticeID && n.Revision == c.noticeRevision;
  });
  // An outdated revision, an unknown id and a missing callback all give this same error.
  if (notice == r.Notices.end() || !cfg.AcknowledgeNotice) {
    r.Error = "unknown advisory revision";
    return r;
  }
  // When an agent is configured, a notice that does not block can be acknowledged only through
  // notice-reply.
  if (!cfg.Agent.empty() && !notice->Blocking && !c.noticeFromReply) {
    r.Error =
        "Optional notice is still pending. Read the full watch results and append its display_markdown to your "
        "final reply. The Stop hook records delivery.";
    return r;
  }
  if (base::Status st = cfg.AcknowledgeNotice(ctx, c.noticeID, c.noticeRevision); !st) {
    r.Error = st.error().message();
    return r;
  }
  // Recorded after the callback succeeds, so a failed acknowledgement leaves the notice pending.
  // The response is then rebuilt to show the change.
  w_.noticeAcks.insert(replies_cpp::noticeKey(c.noticeID, c.noticeRevision));
  return response(false);
}

// Works in two passes, so a bad entry is refused before anything is sent. A failure in the second
// pass stops there and keeps earlier entries: if the second of three fails, the first stays
// reported and decided.
base::Status Replies::recordFeedback(const base::Context& ctx, const std::vector<Feedback>& batch) {
  using namespace replies_cpp;
  if (batch.size() > kMaxFeedbackBatch) return base::Fail("at most 64 finding responses per call");
  std::set<std::string, std::less<>> seen;
  for (const auto& f : batch) {
    std::string key = findingKey(f.ReviewID, f.LeadID);
    // Duplicates are refused within one batch. A finding decided by an earlier call may be
    // answered again, which replaces its Disposition.
    if (!findings_.contains(key) || !seen.insert(key).second) {
      return base::Fail("unknown or duplicate finding response");
    }
    VELMOR_TRY(checkEntry(f));
  }
  for (const auto& f : batch) {
    Finding& finding = findings_.at(findingKey(f.ReviewID, f.LeadID));
    // Asked again for each entry just before sending, since approval can end midway through a
    // batch. A missing callback counts as a refusal.
    if (!w_.allowed || !w_.allowed(ctx, finding.Repository)) return base::Fail("upload approval was revoked");
    base::Status st = w_.clients.service->ReportWorkspaceLead(ctx, w_.cfg.Token, f.ReviewID, f.LeadID, f.Status, f.Reason,
                                                     f.Agrees);
    if (!st) {
      return base::Fail(base::Error::Wrapf(st.error(), fmt::format("record finding response: {}", st.error().message())));
    }
    Feedback decided = f;
    // The service was sent the reason as given; the stored copy is trimmed.
    decided.Reason = base::TrimSpace(f.Reason);
    finding.Disposition = std::move(decided);
  }
  return base::Ok();
}

}  // namespace velmor::sessionwatch
