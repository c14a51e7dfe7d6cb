/*
 * Runs passes over a shared directory of queued event records and sends those that belong to this
 * loop's checkout. A pass first makes sure that nothing is paused and that the saved consent
 * matches the loop's own configuration, then handles each record in three steps: claim it under a
 * lock, send it with the lock released, and mark it sent under the lock again. The record on disk
 * is the only state kept between passes, so attempts and retry times outlive the process.
 */
#include "reviewloop/activation_reporter.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/dir_read.h"
#include "ferrowick/installations.h"
#include "git/root.h"
#include "paths/paths.h"
#include "reviewloop/loop.h"
#include "watch/activation_queue.h"
#include "watch/activation_queue_json.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::reviewloop {
namespace activation_reporter {
namespace {

// More queue files than any profile makes; a flooded directory is read
// no further.
constexpr std::size_t kQueueEntries = 4096;
// Bounds one request, so the six sends of a full pass wait at most 6 x 3 = 18 seconds on the
// service.
constexpr std::chrono::seconds kSendLimit{3};

// Only a missing marker lets a pass go on.
bool markerAbsent(const std::string& dir) {
  struct stat st;
  std::string path = paths::Join({dir, watch::kPausedFile});
  // Any other lstat error counts as a marker being there, so an unreadable directory stops the
  // pass. A dangling link counts as a marker too, since lstat does not follow it.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool knownStage(std::string_view stage) {
  return stage == watch::kStageApproved || stage == watch::kStageActivated || stage == watch::kStageFirstReview;
}

// The consent in the activation root is the one that queued the loop's
// events: same identity, attempt and consent time, still valid and
// still covering the checkout.
bool consentStands(const base::Context& ctx, const Runner& r, const std::string& root, const std::string& checkout) {
  watch::Config cfg;
  if (!watch::Read(paths::Join({root, "config.json"}), cfg)) return false;
  const watch::Config& own = r.Config;
  if (!cfg.ActivationReporting || cfg.InstallationID != own.InstallationID ||
      cfg.InstallationAttemptID != own.InstallationAttemptID || cfg.ConsentedAt != own.ConsentedAt) {
    return false;
  }
  if (!watch::ConsentValid(own.API, own.Profile, r.Token, cfg)) return false;
  // The check below runs with the version of this loop, not the one saved in the file.
  cfg.RuntimeVersion = own.RuntimeVersion;
  return watch::Allowed(ctx, r.Env, checkout, cfg);
}

// A record is due from the exact moment of RetryAt. One with an account key may come from an
// earlier setup attempt as long as the account is the same; one without a key must match the
// current attempt.
bool claimable(const watch::activationRecord& rec, const Runner& r, const base::Time& now) {
  if (rec.Sent || rec.Attempts >= kActivationMaxAttempts || rec.RetryAt > now) return false;
  if (rec.Event.InstallationID != r.Config.InstallationID) return false;
  if (!rec.AccountKey.empty()) return rec.AccountKey == r.Config.AccountKey;
  return rec.Event.AttemptID == r.Config.InstallationAttemptID;
}

}  // namespace
}  // namespace activation_reporter

int reportActivations(const base::Context& ctx, const Runner& r, const std::string& checkout) {
  using namespace activation_reporter;
  auto* reporter = dynamic_cast<ferrowick::ActivationReporter*>(r.Service.get());
  // A service that cannot report activations makes the pass a no-op.
  if (!reporter || !r.Config.ActivationReporting) return 0;
  const std::string root = watch::sharedWatchRoot(r.Root);
  const std::string queue = paths::Join({root, "activations"});
  auto names = base::ReadDirNames(queue, kQueueEntries);
  if (!names || names->empty()) return 0;
  auto identity = git::RepositoryIdentity(ctx, r.Env, checkout);
  if (!identity) return 0;
  // The loop's own root and the shared root can differ, and a marker in either one stops the pass.
  if (!markerAbsent(r.Root) || !markerAbsent(root)) return 0;
  if (!consentStands(ctx, r, root, checkout)) return 0;

  int sends = 0;
  for (const std::string& name : *names) {
    // The limit counts sends, not files, so skipped records use up none of it.
    if (sends == kActivationSendsPerPass || ctx.Done()) break;
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    const std::string path = paths::Join({queue, name});
    watch::activationRecord rec;
    if (!watch::Read(path, rec)) continue;
    const ferrowick::ActivationEvent& ev = rec.Event;
    if ((ev.Agent != "codex" && ev.Agent != "claude") || !knownStage(ev.Stage)) continue;
    // Records of other repositories belong to other loops.
    if (watch::lifecycleFile(root, *identity, ev.AttemptID, ev.Agent, ev.Stage) != path) continue;

    const std::string lock = watch::activationLock(*identity, ev.Agent, ev.Stage);
    watch::activationRecord claimed;
    bool claim = false;
    (void)watch::Locked(root, lock, [&]() -> base::Status {
      // The earlier read took no lock, so the record is read again here and judged by what it
      // holds now.
      VELMOR_TRY(watch::Read(path, claimed));
      base::Time now = base::Time::FromSys(r.now());
      if (!claimable(claimed, r, now) || watch::RepositoryRemoved(ctx, r.Env, r.Root, checkout)) {
        return base::Ok();
      }
      // The attempt is written down before the request goes out. A process that dies while sending
      // has still used one attempt, and other loops leave the record alone until RetryAt.
      claimed.Attempts++;
      claimed.RetryAt = now.Add(kActivationRetryDelay);
      VELMOR_TRY(watch::Write(path, claimed));
      // Set only after the write succeeded; a claim that could not be saved is never sent.
      claim = true;
      return base::Ok();
    });
    if (!claim) continue;

    ++sends;
    // The lock is not held during the request, so a slow service does not block those who queue or
    // claim.
    auto [sctx, cancel] = base::Context::WithTimeout(ctx, kSendLimit);
    base::Status sent = reporter->ReportActivation(sctx, r.Token, claimed.Event);
    cancel();
    if (!sent) {
      // Nothing is written back on failure, since the claim already holds the new attempt count
      // and retry time.
      r.debugf("{}: activation report {} failed; retried later: {}", checkout, claimed.Event.Stage,
               sent.error().message());
      continue;
    }
    // The encoded text serves as the event's identity when the record is read again after the
    // send.
    const std::string sentEvent = watch::Encode(claimed.Event);
    (void)watch::Locked(root, lock, [&]() -> base::Status {
      watch::activationRecord now;
      VELMOR_TRY(watch::Read(path, now));
      // A record queued anew meanwhile is another event: it stays unsent.
      if (watch::Encode(now.Event) != sentEvent || now.AccountKey != claimed.AccountKey) return base::Ok();
      now.Sent = true;
      return watch::Write(path, now);
    });
  }
  return sends;
}

void runActivationReporting(const base::Context& ctx, const Runner& r, const std::string& checkout,
                            const activationTicker& tick) {
  while (!ctx.Done()) {
    (void)reportActivations(ctx, r, checkout);
    // The ticker can end the task with an error; if it succeeds after ctx was cancelled, the loop
    // condition ends it instead.
    if (!tick(ctx)) return;
  }
}

void runActivationReporting(const base::Context& ctx, const Runner& r, const std::string& checkout) {
  runActivationReporting(ctx, r, checkout,
                         [](const base::Context& c) { return c.Sleep(kActivationPassInterval); });
}

// Only queues the event, stamped with the runner's clock; sending is left to a later reporting
// pass.
void queueLifecycle(const base::Context& ctx, const Runner& r, std::string_view stage, std::string_view reviewID,
                    const std::string& checkout, std::string_view agent) {
  watch::QueueLifecycle(ctx, r.Env, r.Root, checkout, agent, stage, reviewID, r.Config, base::Time::FromSys(r.now()));
}

}  // namespace velmor::reviewloop
