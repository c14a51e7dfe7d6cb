/*
 * Keeps a queue on disk of adoption events for consented tasks and sends them to the service.
 * BindAdoption first ties a task to an installation and to an attempt derived from its consent.
 * ReportAdoption then runs the rest: QueueAdoption writes one record per stage reached,
 * PendingAdoption picks those that are due, and FlushAdoption sends them with the stored token.
 * Records are created and sent under a lock named after their key, so processes sharing the store
 * do not work on the same one at once. Failures while reporting are dropped, and unsent records
 * wait for a later report.
 */
#include "managed/adoption.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/dir_read.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "ferrowick/installations_json.h"
#include "ferrowick/response_error.h"
#include "ferrowick/service.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "watch/activation_queue.h"
#include "watch/installation_id.h"
#include "watch/store_json.h"

namespace velmor::managed {

namespace adoption_cpp {

constexpr std::string_view kAdoptionDir = "adoption";
// QueueAdoption and FlushAdoption must build the same lock name from a record's key, or creating
// and sending would no longer exclude each other.
constexpr std::string_view kLockPrefix = "adoption-";
// Records are never removed, so the directory only grows; the bound keeps
// a hostile directory from exhausting memory.
constexpr std::size_t kMaxListedRecords = 100000;

// The result depends on the order of the parts as well as their values. Changing either at a call
// site gives new IDs and file names, and existing records would no longer match.
std::string digest(std::initializer_list<std::string_view> parts) { return base::Sha256Hex(watch::Key(parts)); }

// The same task, attempt and stage give the same key, which is how a repeated report finds the
// record it wrote before. A new attempt changes the key and so gets records of its own.
std::string recordKey(const Task& task, std::string_view stage) {
  return digest({task.account_id, task.api, task.profile, task.installation_id, task.installation_attempt_id,
                 task.repository_id, task.agent, stage});
}

// The first review counts for the attempt only when the submission that
// started it named this installation and attempt.
bool firstReviewReady(const Task& task) {
  // The tests run from left to right, so Early is only looked at once the outer value exists. A
  // missing submission also counts as not ready.
  if (!task.review || !task.review->Early || task.review->Early->Status != "ready" ||
      !task.review->Early->FailureCode.empty() || !task.submission) {
    return false;
  }
  const auto& client = task.submission->Client;
  auto iid = client.find("installation_id");
  auto attempt = client.find("installation_attempt_id");
  return iid != client.end() && iid->second == task.installation_id && attempt != client.end() &&
         attempt->second == task.installation_attempt_id;
}

// For the first-review stage task.review is dereferenced without a check, so callers must have
// seen firstReviewReady return true.
ferrowick::ActivationEvent eventOf(const base::Environment& env, const Task& task, std::string_view stage,
                                   const base::Time& now) {
  // The repository is sent as a digest that includes the installation ID, so one repository gets
  // different names under two installations. OccurredAt is the time of queueing, cut to whole
  // seconds, and not the time of sending.
  return ferrowick::ActivationEvent{
      .Stage = std::string(stage),
      .ReviewID = stage == watch::kStageFirstReview ? task.review->ID : std::string(),
      .AttemptID = task.installation_attempt_id,
      .InstallationID = task.installation_id,
      .Repository = "local/" + digest({task.installation_id, task.repository_id}),
      .Agent = task.agent,
      .Client = watch::activationClient(task.agent, env),
      .OS = std::string(watch::buildOS()),
      .Architecture = std::string(watch::buildArchitecture()),
      .CLIVersion = task.release,
      .OccurredAt = base::FormatRFC3339(base::Time::Unix(now.UnixSeconds())),
  };
}

// The file name without ".json": the record's key.
std::string keyOfPath(std::string_view path) {
  // For example "/x/adoption/ab12.json" gives "ab12". A path without a slash is taken as the name
  // itself.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

// Sends one record when it is still due; any failure leaves it for later.
base::Status sendOne(const base::Context& ctx, const Store& store, const std::string& path, std::string_view token,
                     ferrowick::ActivationReporter& client) {
  // The record is read again under the lock, because another process may have sent or postponed it
  // since PendingAdoption listed it.
  AdoptionRecord rec;
  VELMOR_TRY(watch::Read(path, rec));
  const base::Time now = RecordTime(store);
  // A record whose retry time equals now is due; only a later one is held back.
  if (rec.Sent || rec.RetryAt > now) return base::Ok();
  // The retry time goes to disk before the send, so another process
  // finds the record not yet due and a crash costs one repeat, not many.
  rec.RetryAt = now.Add(kAdoptionRetry);
  // If this write fails nothing is sent, since the record on disk would still look due to everyone
  // else.
  VELMOR_TRY(watch::Write(path, rec));
  // On failure the record stays unsent with the new retry time, so it becomes due again after
  // kAdoptionRetry.
  VELMOR_TRY(client.ReportActivation(ctx, token, rec.Event));
  rec.Sent = true;
  // Should this last write fail, the event has gone out but the record still says unsent, and it
  // will be sent once more later.
  return watch::Write(path, rec);
}

// The stored credential's token for the task's service and profile, from
// config.json in the configuration directory that holds the store.
std::optional<std::string> storedToken(const Store& store, const Task& task) {
  ferrowick::ConfigStore creds;
  creds.Path = paths::Join({store.root, "..", "config.json"});
  auto found = creds.StoredAuthE(ferrowick::AuthKey(task.api, task.profile));
  // A failed lookup, a missing entry and an empty token all end the same way: there is no token,
  // and the caller sends nothing.
  if (!found || !found->found || found->auth.Token.empty()) return std::nullopt;
  return found->auth.Token;
}

// Whether the token belongs to the task's account: an installation
// capability token by its digest, any other by asking the service.
bool tokenOfAccount(const base::Context& ctx, const ferrowick::Client& client, const std::string& token,
                    const Task& task) {
  // This case needs no request: the account ID of such a token is "anonymous:" followed by the
  // token's SHA-256 in hex.
  if (ferrowick::IsAnonymousToken(token)) return task.account_id == "anonymous:" + base::Sha256Hex(token);
  // A failed request or an empty ID counts as no match, so an empty account_id cannot match an
  // empty answer.
  auto who = ferrowick::Whoami(client, ctx, token);
  return who && !who->ID.empty() && who->ID == task.account_id;
}

}  // namespace adoption_cpp

// The approval time goes in with nanoseconds and in UTC, so the same approval gives the same ID in
// any time zone, while approving again gives a new one.
std::string AdoptionAttemptID(const ConsentEvidence& evidence) {
  return adoption_cpp::digest({"managed-approval-v1", evidence.account, evidence.service, evidence.profile,
                               evidence.repository, evidence.agent,
                               base::FormatRFC3339Nano(evidence.approved_at.UTC())});
}

// Tasks with the same service and profile share a directory, and with it one installation ID.
// Another profile gets another directory.
std::string InstallationIdentityDir(std::string_view root, std::string_view api, std::string_view profile) {
  return paths::Join({root, "identities", adoption_cpp::digest({api, profile})});
}

base::Status BindAdoption(const Store& store, Task& task, const ConsentEvidence& evidence) {
  // A failure here returns before the task has been touched.
  VELMOR_ASSIGN(std::string installation,
                watch::EnsureInstallationID(InstallationIdentityDir(store.root, task.api, task.profile)));
  std::string attempt = AdoptionAttemptID(evidence);
  // Already bound to this approval: nothing is saved, and hook_activated keeps its value.
  if (task.installation_id == installation && task.installation_attempt_id == attempt) return base::Ok();
  // Holds the old values of just the three fields changed below, so they can be put back.
  Task before_fields;
  before_fields.installation_id = task.installation_id;
  before_fields.installation_attempt_id = task.installation_attempt_id;
  before_fields.hook_activated = task.hook_activated;
  task.installation_id = std::move(installation);
  task.installation_attempt_id = std::move(attempt);
  // A new attempt starts unactivated: the hook must reach it again.
  task.hook_activated = false;
  // When saving fails the fields are restored, so the caller's task does not claim a binding that
  // never reached the disk.
  if (auto st = store.Save(task); !st) {
    task.installation_id = std::move(before_fields.installation_id);
    task.installation_attempt_id = std::move(before_fields.installation_attempt_id);
    task.hook_activated = before_fields.hook_activated;
    return st;
  }
  return base::Ok();
}

base::Status QueueAdoption(const Store& store, const base::Environment& env, const ConsentEvidence& evidence,
                           const Task& task) {
  // A task not bound to this evidence is skipped without an error, so BindAdoption has to come
  // first for anything to be queued.
  if (task.installation_id.empty() || task.installation_attempt_id != AdoptionAttemptID(evidence) || task.paused) {
    return base::Ok();
  }
  // Approval is queued for every bound task, the other two stages only once reached. Later calls
  // add what is new, so a task gets at most three records per attempt.
  std::vector<std::string_view> stages{watch::kStageApproved};
  if (task.hook_activated) stages.push_back(watch::kStageActivated);
  if (adoption_cpp::firstReviewReady(task)) stages.push_back(watch::kStageFirstReview);
  for (std::string_view stage : stages) {
    const std::string key = adoption_cpp::recordKey(task, stage);
    const std::string path = paths::Join({store.root, adoption_cpp::kAdoptionDir, key + ".json"});
    VELMOR_TRY(watch::Locked(store.root, std::string(adoption_cpp::kLockPrefix) + key, [&]() -> base::Status {
      // Looking and writing happen under one lock, so two processes cannot both create the record.
      // An existing one is left alone, sent or not, which keeps its retry time and stops a stage
      // from being queued twice.
      auto existing = watch::ReadBytes(path);
      if (existing) return base::Ok();
      // Only a missing file leads on to the write. Any other read error is returned, so an
      // unreadable record is not overwritten.
      if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());
      const AdoptionRecord rec{.Account = task.account_id,
                               .API = task.api,
                               .Profile = task.profile,
                               .RepositoryID = task.repository_id,
                               .ApprovedAt = evidence.approved_at,
                               .Event = adoption_cpp::eventOf(env, task, stage, RecordTime(store))};
      return watch::Write(path, rec);
    }));
  }
  return base::Ok();
}

// Reads without locks, so the list is only a proposal and sendOne checks each record again. If the
// directory cannot be read the list is empty.
std::vector<std::string> PendingAdoption(const Store& store, const ConsentEvidence& evidence, const Task& task) {
  const std::string dir = paths::Join({store.root, adoption_cpp::kAdoptionDir});
  auto names = base::ReadDirNames(dir, adoption_cpp::kMaxListedRecords);
  if (!names) return {};
  // Without a readable cutoff no record can be shown to be newer than it, so none is offered.
  auto cutoff = ResetCutoff(store.root);
  if (!cutoff) return {};
  const base::Time now = RecordTime(store);
  struct candidate {
    base::Time retry;
    std::string path;
  };
  std::vector<candidate> due;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    std::string path = paths::Join({dir, name});
    AdoptionRecord rec;
    // One unreadable record is passed over and does not hold up the others.
    if (!watch::Read(path, rec)) continue;
    if (rec.Sent || rec.RetryAt > now) continue;
    // A record approved exactly at the cutoff is left out too; a zero cutoff leaves out nothing.
    if (!cutoff->IsZero() && rec.ApprovedAt <= *cutoff) continue;
    // The records of all accounts share one directory, and the token used later belongs to this
    // task's account, service and profile alone.
    if (rec.Account != task.account_id || rec.API != task.api || rec.Profile != task.profile) continue;
    // Consent for all repositories covers every record of the same agent; otherwise the repository
    // has to match.
    const bool inScope =
        evidence.all_repositories ? rec.Event.Agent == evidence.agent : rec.RepositoryID == evidence.repository;
    if (!inScope) continue;
    due.push_back({rec.RetryAt, std::move(path)});
  }
  // The earliest retry time goes first, so records beyond the batch limit move up as the ones
  // before them are postponed or sent. Equal times keep the order of the directory listing.
  std::stable_sort(due.begin(), due.end(), [](const candidate& a, const candidate& b) { return a.retry < b.retry; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < due.size() && i < kAdoptionBatch; ++i) out.push_back(std::move(due[i].path));
  return out;
}

void FlushAdoption(const base::Context& ctx, const Store& store, const std::vector<std::string>& paths,
                   std::string_view token, ferrowick::ActivationReporter& client) {
  for (const std::string& path : paths) {
    // Checked between records, so once the deadline has passed the remaining ones keep their retry
    // times and stay due.
    if (ctx.Err()) return;
    // A busy record is another process's to send; every failure leaves
    // the record to a later report.
    (void)watch::Locked(store.root, std::string(adoption_cpp::kLockPrefix) + adoption_cpp::keyOfPath(path),
                        [&] { return adoption_cpp::sendOne(ctx, store, path, token, client); });
  }
}

void ReportAdoption(const base::Context& ctx, const base::Environment& env, const Store& store,
                    const ConsentEvidence& evidence, const Task& task) {
  // Development builds, tasks without an account and other agents stop here, before anything is
  // written.
  if (task.paused || task.account_id.empty() || task.release.empty() || task.release == "dev" ||
      (task.agent != "codex" && task.agent != "claude")) {
    return;
  }
  // The consent is read from the store again. If it was withdrawn or renewed since the caller
  // loaded its evidence, the attempt IDs differ and nothing is queued or sent.
  auto current = SavedConsentEvidence(store.root, task);
  if (!current || !current->has_value() || AdoptionAttemptID(**current) != AdoptionAttemptID(evidence)) return;
  // Queueing comes before the token lookup, so the records are kept on disk even when there is no
  // credential to send them with yet.
  if (!QueueAdoption(store, env, evidence, task)) return;
  std::vector<std::string> pending = PendingAdoption(store, evidence, task);
  if (pending.empty()) return;
  std::optional<std::string> token = adoption_cpp::storedToken(store, task);
  if (!token) return;

  // One deadline covers the account check and all the sends together, so a slow service cannot
  // hold the caller for longer per record.
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, kAdoptionDeadline);
  ferrowick::Client client = ferrowick::NewClientWithBaseURL(task.api);
  // The token may have been replaced since the task was created, so its account is checked before
  // any event goes out under it.
  if (adoption_cpp::tokenOfAccount(bounded, client, *token, task)) {
    ferrowick::ClientService service(client);
    FlushAdoption(bounded, store, pending, *token, service);
  }
  cancel();
}

}  // namespace velmor::managed
