// The review wait polls two small files without a lock: the repository's
// capture state and its review feed. Everything it hands to the agent is
// first recorded in the turn record under the session's lock, so that of
// several hooks polling one feed exactly one delivers it, and what the
// agent saw always matches Pending and Delivered.
#include "hooks/review_wait.h"

#include <algorithm>

#include "hooks/readiness.h"
#include "hooks/hypotheses.h"
#include "hooks/lead_responses.h"
#include "hooks/review_texts.h"
#include "reviewloop/messages.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture.h"
#include "watch/feed_json.h"
#include "watch/hypotheses.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::hooks {
namespace review_wait {
namespace {

// Delivered holds two kinds of key in one list: review IDs, and the "status:" keys of progress
// messages.
bool delivered(const watch::Turn& t, std::string_view key) {
  return std::find(t.Delivered.begin(), t.Delivered.end(), key) != t.Delivered.end();
}

base::JSON blockDecision(std::string_view reason) {
  base::JSON out = base::JSON::object();
  out["decision"] = "block";
  out["reason"] = std::string(reason);
  return out;
}

// The progress message of an unavailable assessment, once per feed state.
void giveProgressMessage(hookEvent& ev, const watch::Feed& f) {
  // A change in any of these parts makes a new key, so the agent hears of it again; polling an
  // unchanged feed does not repeat the message.
  const std::string key =
      "status:" + f.Fingerprint + ":" + f.AssessmentStatus + ":" + f.FailureCode + ":" + f.FullReviewStatus;
  std::string message;
  (void)watch::Locked(ev.dir, ev.owner.Session, [&]() -> base::Status {
    watch::Turn t;
    if (!watch::Read(ev.turnPath, t) || !(t.Owner == ev.owner) || delivered(t, key)) return base::Ok();
    std::string text = reviewloop::reviewProgressMessage(f);
    // Returns before the key is added, so a state with nothing to say is not marked as delivered.
    if (text.empty()) return base::Ok();
    t.Delivered.push_back(key);
    if (f.FullReviewStatus == "completed") {
      t.ReviewContext = base::TrimSpace(t.ReviewContext + "\n\n" + text + std::string(kProgressAddendum));
      t.ReviewContinuation = base::TrimSpace(t.ReviewContinuation + "\n\n" + text);
    }
    VELMOR_TRY(watch::Write(ev.turnPath, t));
    // Set only after the write succeeded. If the write fails the agent is told nothing, and a
    // later hook can still deliver the message.
    message = std::move(text);
    return base::Ok();
  });
  if (!message.empty()) ev.output = blockDecision(message);
}

// Whether the checkout still holds the tree an earlier review saw.
bool holdsReviewedTree(hookEvent& ev, const watch::Feed& f) {
  // The digest is taken before and after the capture; if the two differ, the checkout moved in
  // between and the captured tree proves nothing. Every failure here also answers false, so doubt
  // counts as outdated.
  auto before = reviewloop::reviewSnapshotDigest(ev.ctx, ev.env(), ev.dir, ev.repository);
  if (!before) return false;
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Env = ev.env();
  opts.Dir = ev.repository;
  opts.Base = f.BaseRef;
  opts.Output = sourcesnapshot::CaptureOutput::kDigestAndManifest;
  sourcesnapshot::Capture current;
  if (!sourcesnapshot::CaptureWorktree(ev.ctx, opts, current)) return false;
  auto after = reviewloop::reviewSnapshotDigest(ev.ctx, ev.env(), ev.dir, ev.repository);
  if (!after) return false;
  return *before == *after && current.TargetTreeHash == f.TargetTreeHash;
}

struct handoff {
  std::string summary;
  std::string text;  // empty: nothing was handed off
};

// Records the review as delivered (its leads as pending) and returns what
// the agent is told; run under the session's lock.
base::Status handOff(hookEvent& ev, const watch::Feed& f, bool earlier, handoff& out) {
  // The record is read again under the lock, because another hook may have delivered this review
  // since the feed was read. In that case out stays empty and the status is still Ok.
  watch::Turn t;
  if (!watch::Read(ev.turnPath, t) || !(t.Owner == ev.owner) || delivered(t, f.ReviewID)) return base::Ok();
  bool outdated = false;
  // A feed without a base or tree hash cannot be compared, so it counts as outdated and the costly
  // capture is skipped.
  if (earlier) outdated = f.BaseRef.empty() || f.TargetTreeHash.empty() || !holdsReviewedTree(ev, f);
  const std::string_view subject = outdated ? kEarlierSnapshot : kLatestEdit;
  std::string summary = reviewSummary(subject, 0, f.URL, outdated);
  std::string text;
  if (f.Leads.empty()) {
    text = handoffWithoutLeads(subject, f.URL, outdated);
  } else {
    if (t.Next < 1) t.Next = 1;
    text = handoffOpening(f.Leads.size(), f.URL, outdated);
    for (const watch::Lead& lead : f.Leads) {
      // Numbering runs on across the reviews of a turn and starts at 1: with Next at 4, two leads
      // become 4 and 5 and Next is left at 6. An answer's number thus points to one lead only.
      const int64_t number = t.Next++;
      t.Pending.push_back(watch::Pending{number, lead, f.ReviewID});
      text += leadLine(number, lead);
    }
    // Made once and then kept, so later reviews in the turn use the same token. It must be set
    // before responseInstructions is given the turn.
    if (t.ResponseToken.empty()) {
      VELMOR_ASSIGN(t.ResponseToken, watch::randomRequestText());
    }
    VELMOR_ASSIGN(std::string instructions, responseInstructions(ev.dir, ev.env(), ev.opts.config, t));
    text += instructions;
    summary = reviewSummary(subject, f.Leads.size(), f.URL, outdated);
    // A Stop returns only the summary as its reason, so the full text is kept in the turn record.
    // After a tool call the text itself goes to the agent.
    if (ev.is(kStop)) {
      t.ReviewContext = base::TrimSpace(t.ReviewContext + "\n\nRepository: " + ev.repository + "\n" + text);
      t.ReviewContinuation = base::TrimSpace(t.ReviewContinuation + "\n\n" + summary);
    }
  }
  t.Delivered.push_back(f.ReviewID);
  VELMOR_TRY(watch::Write(ev.turnPath, t));
  // Filled last: an earlier error leaves it empty, and since t is a local copy, the numbers handed
  // out above are lost with it.
  out = {std::move(summary), std::move(text)};
  return base::Ok();
}

// At PostToolUse, the one hook per review request that may wait: the
// request's owner, once hypotheses are in or no longer awaited.
bool claimInlineWait(hookEvent& ev) {
  bool claimed = false;
  (void)watch::Locked(ev.dir, ev.repository, [&]() -> base::Status {
    const std::string path = watch::StatePath(ev.dir, ev.repository);
    watch::State s;
    if (!watch::Read(path, s) || !(s.Owner == ev.owner) || s.InlineWaited) return base::Ok();
    if (!s.HypothesesSubmitted && ev.now() < watch::hypothesisDeadline(s)) return base::Ok();
    s.InlineWaited = true;
    VELMOR_TRY(watch::Write(path, s));
    claimed = true;
    return base::Ok();
  });
  return claimed;
}

bool foreignOperation(const watch::State& s, const watch::Owner& owner) {
  if (!s.Active) return false;
  return std::any_of(s.Active->begin(), s.Active->end(), [&](const auto& op) { return !(op.second.Owner == owner); });
}

// Sleeps one poll interval, never past the context's deadline; false
// when the context ended.
bool pause(hookEvent& ev) {
  std::chrono::nanoseconds d = kReviewPollInterval;
  // Without a deadline there is no remaining time to compare, and the full interval stands.
  if (auto left = ev.ctx.Remaining(); left && *left < d) d = *left;
  if (d <= std::chrono::nanoseconds::zero()) return false;
  base::Status slept = ev.opts.sleep ? ev.opts.sleep(ev.ctx, d) : ev.ctx.Sleep(d);
  return slept && !ev.ctx.Done();
}

}  // namespace
}  // namespace review_wait

void readBackResponses(hookEvent& ev) {
  int recorded = recordResponsesOutput(ev.dir, ev.owner.Session, ev.owner.Turn, ev.in.ToolResponse);
  if (recorded > 0) {
    ev.responsesRecorded = true;
    ev.context(kPostToolUse, responsesAcknowledgement(recorded));
  }
  std::string repository = recordHypothesesOutput(ev.ctx, hypothesisClock{ev.env(), ev.now()}, ev.dir, ev.owner, ev.opts.config, ev.in.ToolResponse);
  if (repository.empty()) return;
  // The request may concern another repository than the one resolved for this event, so everything
  // derived from the old one is renewed: the diagnostics, the resolve error and the approval.
  ev.repository = std::move(repository);
  ev.diag.Repository = ev.repository;
  ev.resolveErr.reset();
  ev.approved = ev.repositoryApproved();
}

// Each pass reads the state and feed afresh, then either returns or sleeps and tries again. It
// returns without output as soon as the watcher is gone, the state is no longer this owner's, or
// another owner has an operation active.
void waitForReview(hookEvent& ev) {
  using namespace review_wait;
  const bool atStop = ev.is(kStop);
  // A Stop may always wait and does not use up the claim. A tool hook without the claim still
  // makes one pass, so it can deliver a ready review but never sleeps.
  const bool permitted = atStop || claimInlineWait(ev);
  const std::string statePath = watch::StatePath(ev.dir, ev.repository);
  const std::string feedPath = watch::FeedPath(ev.dir, ev.repository);
  std::optional<base::Time> lastReadiness;
  for (;;) {
    const base::Time now = ev.now();
    if (!watcherAlive(ev.dir, now)) return;
    watch::State s;
    if (!watch::Read(statePath, s)) return;
    watch::Feed f;
    const bool belongs = watch::Read(feedPath, f) && f.Owner == ev.owner;
    const auto age = now.Sub(f.Updated);
    // An update time in the future gives a negative age and is not fresh, nor is an age of exactly
    // kFeedLifetime.
    const bool fresh = belongs && !f.Updated.IsZero() && age >= std::chrono::nanoseconds::zero() && age < kFeedLifetime;
    const bool ready = f.AssessmentStatus == watch::kFeedReady;
    const bool ownState = s.Owner == ev.owner;
    const bool noOwner = s.Owner == watch::Owner{};
    // A finished review of this owner whose state has since moved on: it has no owner now, is
    // ambiguous, or carries another fingerprint. Such a review is still worth delivering, with
    // handOff deciding whether to call it outdated.
    const bool earlier = !ev.opts.config.AllChanges && fresh && ready && (ownState || noOwner) &&
                         (noOwner || s.Ambiguous || s.Fingerprint != f.Fingerprint);
    if (!earlier && (!ownState || s.Ambiguous)) return;
    if (foreignOperation(s, ev.owner)) return;
    const bool answers = (fresh && f.Fingerprint == s.Fingerprint) || earlier;
    bool checkReadiness = true;
    if (answers) {
      if (f.AssessmentStatus == watch::kFeedUnavailable) {
        if (atStop) giveProgressMessage(ev, f);
        return;
      }
      // The feed is already this request's but unfinished; only a Stop goes on polling for it.
      if (!ready && !atStop) return;
      checkReadiness = false;
    }
    // Checked on the first pass and then once per kReadinessRecheck, not on every poll. A feed
    // that already answers makes the check needless.
    if (checkReadiness && (!lastReadiness || now.Sub(*lastReadiness) >= kReadinessRecheck)) {
      lastReadiness = now;
      if (!ev.opts.ready || !ev.opts.ready(ev.ctx)) return;
    }
    // Comes before delivery on purpose of order: after a tool call, even a ready review is held
    // until hypotheses are in or their deadline has passed.
    if (!atStop && !s.HypothesesSubmitted && now < watch::hypothesisDeadline(s)) {
      auto text = requestHypotheses(ev.ctx, hypothesisClock{ev.env(), now}, ev.dir, ev.repository, ev.opts.config, s);
      if (text && !text->empty()) ev.context(kPostToolUse, *text);
      return;
    }
    if (answers && ready) {
      auto digest = reviewloop::reviewSnapshotDigest(ev.ctx, ev.env(), ev.dir, ev.repository);
      // A checkout that no longer matches the feed ends the wait, except for an earlier review,
      // where a difference is expected.
      if (!digest || (*digest != f.Fingerprint && !earlier)) return;
      handoff h;
      (void)watch::Locked(ev.dir, ev.owner.Session, [&] { return handOff(ev, f, earlier, h); });
      // Empty text means another hook delivered first, the turn changed hands or the record could
      // not be written; in each case the agent must not be told.
      if (h.text.empty()) return;
      if (atStop) {
        ev.output = blockDecision(h.summary);
      } else {
        ev.context(kPostToolUse, h.text);
      }
      return;
    }
    if (!permitted) return;
    ev.waited = true;
    if (!pause(ev)) return;
  }
}

}  // namespace velmor::hooks
