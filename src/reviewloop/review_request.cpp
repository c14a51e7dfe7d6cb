/*
 * Takes one capture through a review by the service and keeps the repository's feed record in step
 * with it. reviewForRequest checks that the stored state still belongs to the capture, uploads the
 * trees while the diff is made, saves a revision, submits, then polls until a result can go into
 * the feed. Failures after its opening checks also land in the feed, with a code that usually
 * names the stage. refreshUnavailableReview and markRetrying work later on a feed left as
 * unavailable: one asks again for the full review's status, the other changes the status word.
 */
#include <unistd.h>

#include <chrono>

#include "base/task_group.h"
#include "ferrowick/response_error.h"
#include "ferrowick/workspace.h"
#include "reviewloop/loop.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/diff.h"
#include "sourcesnapshot/git_reader.h"
#include "watch/activation_queue.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace review_request_cpp {

// Counted in code points, not bytes: 4000 of them can take up to 16000 bytes of UTF-8.
constexpr std::size_t kMaxPromptCodePoints = 4000;

// A path without a slash comes back whole, and one ending in a slash gives an empty name.
std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

base::Time wallNow(const Runner& r) { return base::Time::FromSys(r.now()); }

double secondsSince(const Runner& r, std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(r.now() - t).count();
}

std::string roundedMillis(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// "unknown" and "disabled" are made up here, not sent by the service; refreshUnavailableReview
// lists both among the words that end its polling, so the spellings must match.
std::string fullReviewStatus(const ferrowick::WorkspaceReview& review) {
  if (!review.Full) return "unknown";
  if (!review.Full->Enabled) return "disabled";
  return review.Full->Status;
}

// The buffer starts zeroed and its last byte is held back, so a name cut to fit still ends in a
// null.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Leaves ReviewID and URL empty. An unavailable feed built from this alone is therefore passed
// over by refreshUnavailableReview, which needs a review to ask about.
watch::Feed progressFeed(const Runner& r, std::string_view word, const watch::State& s, const sourcesnapshot::Capture& c) {
  watch::Feed f;
  f.AssessmentStatus = std::string(word);
  f.Owner = s.Owner;
  f.Fingerprint = c.Digest;
  f.Updated = wallNow(r);
  return f;
}

// The two service errors come first and keep their own codes in any stage. Anything else is named
// after the stage: a passed deadline during "upload" gives "upload_timeout", another error
// "upload_failed".
std::string failureCode(const base::Error& err, std::string_view stage) {
  if (err.Is(ferrowick::ErrMissingReviewScope())) return "missing_review_scope";
  if (err.Is(ferrowick::ErrAgentAssessmentTimeout())) return "agent_response_timeout";
  if (err.Is(base::ErrDeadlineExceeded())) return std::string(stage) + "_timeout";
  return std::string(stage) + "_failed";
}

// Wraps both errors, so a caller can test for ErrFinishedWithoutReview while failureCode still
// finds the cause.
base::Error finishedWith(const base::Error& cause) {
  return base::Error::Wrapf({ErrFinishedWithoutReview(), cause},
                            ErrFinishedWithoutReview().message() + ": " + cause.message());
}

}  // namespace review_request_cpp

const base::Error& ErrRequestChanged() {
  static const base::Error e = base::Error::Sentinel("agent request changed before review");
  return e;
}

const base::Error& ErrFinishedWithoutReview() {
  static const base::Error e = base::Error::Sentinel("review finished without a scrutin review");
  return e;
}

// Steps over whole runes, so the cut doesn't split a character: with limit 2, "aéb" stops after 1
// + 2 bytes and gives "aé". A decoded length of 0 counts as one byte, which keeps the loop moving.
std::string firstCodePoints(std::string_view s, std::size_t limit) {
  std::size_t off = 0;
  for (std::size_t n = 0; n < limit && off < s.size(); ++n) {
    auto [r, len] = base::DecodeRune(s.substr(off));
    off += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, off));
}

// The installation's identifiers are sent only while activation reporting is on, and the attempt's
// only if there is one.
std::map<std::string, std::string> submissionClient(const Runner& r, const watch::State& s) {
  std::map<std::string, std::string> client{
      {"name", "Velmor CLI"}, {"hostname", review_request_cpp::hostName()}, {"agent", s.Agent}};
  if (r.Config.ActivationReporting) {
    client["installation_id"] = r.Config.InstallationID;
    if (!r.Config.InstallationAttemptID.empty()) client["installation_attempt_id"] = r.Config.InstallationAttemptID;
  }
  return client;
}

// A null request skips the comparison with the caller's request, but the state must still match
// the capture. Success means that a final record, ready or unavailable, was written to the feed.
base::Status reviewForRequest(const base::Context& ctx, const std::string& repository, const watch::State* request,
                              const Runner& r, const sourcesnapshot::Capture& capture, const loopTimings& timings) {
  using namespace review_request_cpp;
  if (!r.Service) return base::Fail("watch runner has no service client");
  const auto started = r.now();
  std::string stage = "upload";
  const std::string feedPath = watch::FeedPath(r.Root, repository);

  watch::State cur;
  // The state is read afresh, as it may have moved on since the capture was made. These two
  // refusals leave the feed untouched, so they don't overwrite what it says about another request.
  if (!watch::Read(watch::StatePath(r.Root, repository), cur) || cur.Fingerprint != capture.Digest || cur.Ambiguous) {
    return base::Fail(ErrRequestChanged());
  }
  if (request != nullptr && (!watch::sameReviewRequest(cur, *request) || !watch::onlyOwnReadOnlyCalls(cur))) {
    return base::Fail(ErrRequestChanged());
  }
  // A diff of nothing but whitespace counts as empty. This comes before fail exists, and here an
  // error in writing the feed is returned in place of the review error.
  if (base::TrimSpace(cur.AgentDiff).empty()) {
    watch::Feed f = progressFeed(r, watch::kFeedUnavailable, cur, capture);
    f.FailureCode = "capture_edit_scope";
    VELMOR_TRY(watch::Write(feedPath, f));
    return base::Fail(base::Error::Wrapf(ErrFinishedWithoutReview(),
                                         ErrFinishedWithoutReview().message() + ": agent edit scope is empty"));
  }

  // From here every failure leaves the failure record in the feed.
  auto fail = [&](base::Error err) -> base::Status {
    // stage is captured by reference, so the code reflects the stage at the time of the failure,
    // not at the lambda's definition.
    watch::Feed f = progressFeed(r, watch::kFeedUnavailable, cur, capture);
    f.FailureCode = failureCode(err, stage);
    // The review's own error is what the loop acts on; a feed that could
    // not be written shows the previous state until the next write.
    (void)watch::Write(feedPath, f);
    return base::Fail(std::move(err));
  };

  // Progress words are best effort: the final record is what counts.
  (void)watch::Write(feedPath, progressFeed(r, watch::kFeedUploading, cur, capture));
  auto manifest = decodedSnapshot(capture);
  if (!manifest) return fail(manifest.error());
  std::string repoName =
      !capture.Source.Repository.empty() ? capture.Source.Repository : sourcesnapshot::LocalRepositoryIdentifier(repository);

  // The diff is needed only for the submission: it is made while the trees
  // upload. Its failure still counts as one before the upload.
  base::Result<std::string> diff = base::Fail("diff not made");
  // makeDiff reports success to the group whatever happens and leaves its real outcome in diff.
  // The task writes that variable by reference, so diff must not be read before Wait returns.
  base::TaskGroup differ(ctx);
  auto makeDiff = [&](const base::Context& dctx) {
    diff = sourcesnapshot::Diff(dctx, r.Env, changedSides(**manifest));
    return base::Ok();
  };
  // Without a thread to spare the diff is made first.
  if (!differ.Spawn(makeDiff)) (void)makeDiff(ctx);
  auto uploadStarted = r.now();
  base::Result<UploadedSnapshots> uploaded = [&] {
    // The upload limit covers this call alone; the diff runs under the group's context and is not
    // cut off by it.
    auto [uctx, cancel] = base::Context::WithTimeout(ctx, timings.uploadLimit);
    auto res = r.UploadSnapshots(uctx, repository, repoName, **manifest);
    cancel();
    return res;
  }();
  (void)differ.Wait();  // the diff's outcome is in diff
  // If both failed, the diff's error is the one reported. The stage is still "upload" for either.
  if (!diff) return fail(diff.error());
  if (!uploaded) return fail(uploaded.error());
  r.logf("{}: upload completed in {:.1f} seconds.", baseName(repository), secondsSince(r, uploadStarted));
  stage = "analysis";
  (void)watch::Write(feedPath, progressFeed(r, watch::kFeedAnalyzing, cur, capture));

  // One limit spans the submission and all the polls together, not each call.
  auto [actx, cancelAnalysis] = base::Context::WithTimeout(ctx, timings.analysisLimit);
  // Cancels the analysis context on every way out of the function, including the many early
  // returns.
  struct cancelOnExit {
    base::Context::CancelFunc f;
    ~cancelOnExit() { f(); }
  } analysisGuard{cancelAnalysis};

  const std::string& attempt = r.Config.InstallationAttemptID;
  std::string revPath = watch::revisionPath(r.Root, repository, cur.Owner.Session, attempt);
  watch::revision rev;
  // A record that can't be read starts from a blank revision. The legacy path is tried only when
  // the record doesn't exist and no attempt ID is set.
  if (base::Status read = watch::Read(revPath, rev); !read) {
    rev = watch::revision{};
    if (base::IsNotExist(read.error()) && attempt.empty()) {
      watch::revision legacy;
      if (watch::Read(watch::legacyRevisionPath(r.Root, repository), legacy)) rev = legacy;
    }
  }
  auto next = watch::revisionForEdit(capture.Digest, rev, cur);
  if (!next) return fail(next.error());
  rev = *next;
  // Saved before the submission, so a revision that could not be stored is never sent, and one
  // whose submission fails stays recorded.
  if (base::Status w = watch::Write(revPath, rev); !w) return fail(w.error());

  ferrowick::WorkspaceSubmission sub;
  sub.Continuity = true;
  sub.GitIdentity = capture.GitIdentity;
  if (cur.Hypotheses && !cur.Hypotheses->empty()) {
    std::vector<ferrowick::WorkspaceHypothesis> hs;
    for (const auto& h : *cur.Hypotheses) hs.push_back({h.Path, h.Line, h.Hypothesis, h.Check});
    sub.Hypotheses = std::move(hs);
  }
  sub.AgentDiff = cur.AgentDiff;
  sub.RepositoryID = uploaded->RepositoryID;
  sub.BaseSnapshotID = uploaded->BaseSnapshotID;
  sub.SnapshotID = uploaded->CurrentSnapshotID;
  sub.ReviewID = rev.ID;
  sub.GroupID = rev.Group;
  sub.Revision = rev.Number;
  sub.Repository = repoName;
  sub.Branch = capture.Source.Branch;
  sub.Diff = *diff;
  sub.Client = submissionClient(r, cur);
  if (r.Config.AllChanges) {
    sub.Scrutin = true;
    sub.ReviewScope = "diff";
  }
  // A blank prompt leaves UserRequest unset.
  if (std::string prompt = base::TrimSpace(cur.Prompt); !prompt.empty()) {
    sub.UserRequest =
        ferrowick::WorkspaceUserRequest{firstCodePoints(prompt, kMaxPromptCodePoints), cur.Owner.Session, cur.Owner.Turn};
  }

  r.debugf("{}: starting review revision {}", repository, rev.Number);
  auto submitted = r.now();
  auto review = r.Service->StartWorkspace(actx, r.Token, sub);
  // Only these two errors are marked as finished without a review; others pass the timing line
  // below and are returned unchanged.
  if (!review) {
    const base::Error& err = review.error();
    if (err.Is(ferrowick::ErrMissingReviewScope()) || err.Is(ferrowick::ErrAgentAssessmentTimeout())) {
      return fail(finishedWith(err));
    }
  }
  r.debugf("{}: review submission took {}; total preparation {}", repository, roundedMillis(r.now() - submitted),
           roundedMillis(r.now() - started));
  if (!review) return fail(review.error());

  std::string link = ferrowick::WorkspaceLink(r.Config.API, *review);
  r.logf("{}: scrutin review requested — {}", baseName(repository), link);

  // The early result is looked at before the overall status, so a review already "completed" still
  // delivers its leads when they are ready.
  for (;;) {
    const auto& early = review->Early;
    std::string word = early ? early->Status : "pending";
    if (early && early->Status == "running" && early->Stage == "repository_context") {
      watch::Feed f = progressFeed(r, watch::kFeedPreparing, cur, capture);
      f.ReviewID = review->ID;
      f.URL = link;
      (void)watch::Write(feedPath, f);
    }
    r.debugf("{}: review status={}, scrutin review={}", repository, review->Status, word);
    if (early && early->Status == watch::kFeedReady) queueLifecycle(ctx, r, watch::kStageFirstReview, review->ID, repository, cur.Agent);
    if (early && (early->Status == watch::kFeedReady || early->Status == watch::kFeedUnavailable)) {
      watch::Feed f;
      f.BaseRef = (*manifest)->BaseRef;
      f.TargetTreeHash = capture.TargetTreeHash;
      f.Owner = cur.Owner;
      f.Fingerprint = capture.Digest;
      f.ReviewID = review->ID;
      f.URL = link;
      // Both times are set alike; refreshUnavailableReview measures its waiting time from
      // StatusCheckedAt.
      f.Updated = f.StatusCheckedAt = wallNow(r);
      f.AssessmentStatus = early->Status;
      f.FailureCode = early->FailureCode;
      f.Anonymous = review->Anonymous;
      f.FullReviewStatus = fullReviewStatus(*review);
      for (const auto& l : early->Leads) {
        watch::Lead lead{l.ID, l.Path, l.Line, l.Concern, l.Check};
        // Invalid leads are dropped before the count, so they don't use up places under the limit.
        if (!watch::validFeedLead(lead)) continue;
        f.Leads.push_back(std::move(lead));
        if (f.Leads.size() == watch::kMaxFeedLeads) break;
      }
      if (base::Status w = watch::Write(feedPath, f); !w) return fail(w.error());
      double sinceSubmit = secondsSince(r, submitted);
      if (early->Status == watch::kFeedUnavailable) {
        r.logf("{}: scrutin review unavailable after {:.1f} seconds — {}", baseName(repository), sinceSubmit, link);
      } else {
        // Counts from the earlier of the two times. For a request at 10:00:00, a start at 10:00:05
        // and a result at 10:00:35, the log says 35.0 seconds; an unset or later request time
        // falls back to the start.
        auto editAt = started;
        if (!cur.RequestedAt.IsZero() && cur.RequestedAt.ToSys() < started) editAt = cur.RequestedAt.ToSys();
        r.logf("{}: scrutin review completed in {:.1f} seconds ({} {}; {:.1f} seconds since the agent edit) — {}",
               baseName(repository), sinceSubmit, f.Leads.size(), f.Leads.size() == 1 ? "area" : "areas",
               secondsSince(r, editAt), link);
      }
      return base::Ok();
    }
    // Reached only without a final early result, so an ended review, even a "completed" one, has
    // nothing left to wait for.
    if (review->Status == "failed" || review->Status == "cancelled" || review->Status == "completed") {
      return fail(base::Error::Wrapf(ErrFinishedWithoutReview(),
                                     ErrFinishedWithoutReview().message() + ": full review " + review->Status));
    }
    if (base::Status slept = actx.Sleep(timings.pollInterval); !slept) return fail(slept.error());
    std::string id = review->ID;
    // early refers into the old review and must not be used after this assignment.
    review = r.Service->GetWorkspace(actx, r.Token, id);
    if (!review) return fail(review.error());
  }
}

// Updates only the full review's status and the times; the assessment status and leads stay as
// they were.
void refreshUnavailableReview(const base::Context& ctx, const std::string& repository, const Runner& r,
                              const loopTimings& timings) {
  using namespace review_request_cpp;
  if (!r.Service) return;
  watch::Feed first;
  if (!watch::Read(watch::FeedPath(r.Root, repository), first)) return;
  if (first.AssessmentStatus != watch::kFeedUnavailable || first.ReviewID.empty()) return;
  base::Time now = wallNow(r);
  // A feed that has no check time yet is due at once.
  if (!first.StatusCheckedAt.IsZero() && now.Sub(first.StatusCheckedAt) < timings.refreshAge) return;
  for (std::string_view ended : {"failed", "unknown", "disabled", "cancelled", "completed"}) {
    if (first.FullReviewStatus == ended) return;
  }
  // The service is asked before the lock is taken, so a slow answer doesn't hold up others who
  // need the lock.
  auto [gctx, cancel] = base::Context::WithTimeout(ctx, timings.refreshLimit);
  auto review = r.Service->GetWorkspace(gctx, r.Token, first.ReviewID);
  cancel();
  // A busy lock skips the refresh until the next pass.
  (void)watch::Locked(r.Root, repository, [&]() -> base::Status {
    // The feed may have been replaced during the call, so it is read again under the lock, and the
    // answer is dropped unless review, owner and fingerprint all still match.
    watch::Feed f;
    if (!watch::Read(watch::FeedPath(r.Root, repository), f)) return base::Ok();
    if (f.ReviewID != first.ReviewID || !(f.Owner == first.Owner) || f.Fingerprint != first.Fingerprint) {
      return base::Ok();
    }
    base::Time checked = wallNow(r);
    // Moves even when the call failed, so the next attempt waits out refreshAge again; Updated
    // moves only with a real answer.
    f.StatusCheckedAt = checked;
    if (review && review->ID == first.ReviewID) {
      f.FullReviewStatus = fullReviewStatus(*review);
      f.Updated = checked;
    }
    return watch::Write(watch::FeedPath(r.Root, repository), f);
  });
}

// Other feeds are left alone, so a ready result is not hidden by a retry. Once changed, the feed
// no longer qualifies for refreshUnavailableReview.
void markRetrying(const Runner& r, const std::string& repository) {
  watch::Feed f;
  if (!watch::Read(watch::FeedPath(r.Root, repository), f) || f.AssessmentStatus != watch::kFeedUnavailable) return;
  f.AssessmentStatus = std::string(watch::kFeedRetrying);
  // The retry runs either way; the hooks just see the older word.
  (void)watch::Write(watch::FeedPath(r.Root, repository), f);
}

}  // namespace velmor::reviewloop
