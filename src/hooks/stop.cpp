/*
 * Carries out the parts of a Stop that surround the review wait: it collects the lead responses
 * from the final message, runs a child Stop for each repository of the turn, queues a review of
 * all changes, and clears calls that never completed. The steps share the hookEvent, whose output
 * holds the decision and whose diag holds the status. The watcher's feed and state records are
 * read from disk, and the state is changed under the repository's lock. The boolean results differ
 * in sense, so check each one before changing a caller.
 */
#include "hooks/stop.h"

#include <algorithm>

#include "hooks/readiness.h"
#include "hooks/lead_responses.h"
#include "reviewloop/baseline.h"
#include "reviewloop/review_capture.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/manifest.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::hooks {
namespace stop {
namespace {

constexpr std::chrono::hours kReadyFeedAge{24};

// Used only to order the fan-out. A feed without a time, dated in the future, or exactly 24 hours
// old or older does not count as ready.
bool readyFor(const std::string& dir, const std::string& repository, const watch::Owner& owner, const base::Time& now) {
  watch::Feed f;
  if (!watch::Read(watch::FeedPath(dir, repository), f) || !(f.Owner == owner) || f.Updated.IsZero()) return false;
  auto age = now.Sub(f.Updated);
  return age >= std::chrono::nanoseconds::zero() && age < kReadyFeedAge && f.AssessmentStatus == watch::kFeedReady;
}

// The reason of a child's blocking decision, or "".
std::string blockReason(std::string_view line) {
  auto doc = base::Parse(line);
  if (!doc || !doc->is_object()) return {};
  auto decision = doc->find("decision");
  auto reason = doc->find("reason");
  if (decision == doc->end() || !decision->is_string() || decision->get<std::string>() != "block") return {};
  if (reason == doc->end() || !reason->is_string()) return {};
  return reason->get<std::string>();
}

}  // namespace
}  // namespace stop

// Returns false only once the capture has been queued. No changes gives a silent true; other
// failures give true with a system message and no blocking decision.
bool allChangesStop(hookEvent& ev) {
  auto capture = reviewloop::captureForReview(ev.ctx, ev.env(), ev.dir, ev.repository, "");
  if (!capture) {
    const base::Error& err = capture.error();
    if (err.Is(sourcesnapshot::ErrNoChanges()) || err.message().find("snapshot contains no changes") != std::string::npos) {
      return true;
    }
    ev.diag.Status = "capture failed: " + err.message();
    ev.output["systemMessage"] = "Velmor could not capture the current source; review is incomplete: " + err.message();
    return true;
  }
  reviewloop::Runner runner;
  runner.Root = ev.dir;
  runner.Config = ev.opts.config;
  runner.Env = ev.env();
  if (ev.opts.now) {
    // The runner's clock owns a copy of the function and so does not refer back to ev.
    auto now = ev.opts.now;
    runner.Now = [now] { return now().ToSys(); };
  }
  if (base::Status queued = reviewloop::queueAllChanges(ev.ctx, runner, ev.repository, *capture); !queued) {
    ev.output["systemMessage"] =
        "Velmor could not queue the current source; review is incomplete: " + queued.error().message();
    return true;
  }
  return false;
}

// Runs the Stop once per distinct, allowed and still present repository and joins the blocking
// reasons with blank lines.
bool stopFanOut(hookEvent& ev, const watch::Turn& record) {
  std::vector<std::string> candidates;
  for (const std::string& repo : record.Repositories) {
    if (std::find(candidates.begin(), candidates.end(), repo) != candidates.end()) continue;
    if (!watch::Allowed(ev.ctx, ev.env(), repo, ev.opts.config)) continue;
    if (watch::RepositoryRemoved(ev.ctx, ev.env(), ev.dir, repo)) continue;
    candidates.push_back(repo);
  }
  const base::Time now = ev.now();
  std::vector<std::pair<std::string, bool>> ordered;
  for (const std::string& repo : candidates) ordered.emplace_back(repo, stop::readyFor(ev.dir, repo, ev.owner, now));
  // Being stable, the sort keeps the turn's order within each group: A waiting, B ready, C ready
  // becomes B, C, A.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second && !b.second; });

  HookOptions childOpts = ev.opts;
  childOpts.fanOut = false;
  std::vector<std::string> reasons;
  for (const auto& [repo, ready] : ordered) {
    if (ev.ctx.Done()) break;
    // Ready repositories come first, so the first one that is not ready ends the loop. Waiting for
    // it would hold back a reason already found.
    if (!reasons.empty() && !ready) break;
    HookInput child = ev.in;
    child.Event = ev.received;
    child.CWD = repo;
    child.Input.clear();
    std::string reason = stop::blockReason(hookWithRepositories(ev.ctx, ev.dir, encodeHookInput(child), childOpts));
    if (!reason.empty()) reasons.push_back(std::move(reason));
  }
  // Added after the loop, so the notice alone never keeps a repository from being checked.
  std::string notice = unresolvedCoverageNotice(ev.ctx, ev.dir, ev.turnPath, ev.owner.Session, ev.owner.Turn);
  if (!notice.empty()) reasons.push_back(std::move(notice));
  if (!reasons.empty()) {
    std::string joined;
    for (const std::string& r : reasons) joined += (joined.empty() ? "" : "\n\n") + r;
    ev.output = base::JSON::object();
    ev.output["decision"] = "block";
    ev.output["reason"] = std::move(joined);
  }
  ev.diag.Status = "checked turn repositories";
  return true;
}

// Falls back to the turn's repository when the event's own is not approved, but only if the turn
// has exactly one; with several the choice would be arbitrary.
void collectStopResponses(hookEvent& ev, const watch::Turn& record) {
  collectResponseLines(ev.dir, ev.owner.Session, ev.owner.Turn, ev.in.Message, record);
  if (ev.approved || !(record.Owner == ev.owner) || record.Repositories.size() != 1) return;
  ev.repository = record.Repositories.front();
  ev.diag.Repository = ev.repository;
  ev.resolveErr.reset();
  ev.approved = ev.repositoryApproved();
}

// An unset ready callback counts as not ready. Unfinished calls are cleared only when both checks
// pass; otherwise the state stays as it is.
bool prepareStop(hookEvent& ev) {
  if (!watcherAlive(ev.dir, ev.now())) return false;
  if (!ev.opts.ready || !ev.opts.ready(ev.ctx)) return false;
  finish(ev.ctx, ev.env(), ev.dir, ev.repository, ev.owner);
  return true;
}

void finish(const base::Context& ctx, const base::Environment& env, const std::string& dir,
            const std::string& repository, const watch::Owner& owner) {
  // Taken before the lock, so the lock is not held while the checkout is read. Without a digest
  // the calls stay recorded.
  auto digest = reviewloop::reviewSnapshotDigest(ctx, env, dir, repository);
  if (!digest) return;
  (void)watch::Locked(dir, repository, [&]() -> base::Status {
    const std::string path = watch::StatePath(dir, repository);
    watch::State s;
    if (!watch::Read(path, s) || !s.Active) return base::Ok();
    // Looks at all calls, including completed ones and other owners', and must run before the loop
    // erases any.
    const bool anyAttributable =
        std::any_of(s.Active->begin(), s.Active->end(), [](const auto& op) { return op.second.Attributable; });
    bool changed = false;
    for (auto it = s.Active->begin(); it != s.Active->end();) {
      const watch::Operation& op = it->second;
      if (!(op.Owner == owner) || !op.CompletedAt.IsZero()) {
        ++it;
        continue;
      }
      // With Before and Fingerprint both "A" and a digest "B", the change is unaccounted for; a
      // Fingerprint of "B" already covers it. A call that is not attributable is blamed only when
      // no attributable one exists.
      if (op.Before != *digest && s.Fingerprint != *digest && (op.Attributable || !anyAttributable)) {
        s.Ambiguous = true;
        s.Conflict = watch::AttributionConflict{std::string(watch::kConflictInterruptedContentChange), it->first, "",
                                                op.Owner};
      }
      // op refers into the map, so the conflict has to copy what it needs before this erase.
      it = s.Active->erase(it);
      changed = true;
    }
    if (!changed) return base::Ok();
    return watch::Write(path, s);
  });
}

}  // namespace velmor::hooks
