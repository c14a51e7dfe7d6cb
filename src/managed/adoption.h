// Adoption events: the service learns that an upload approval for an agent
// is in force ("approved"), that the agent's hook reached the task
// ("activated") and that the first early assessment under the approval
// came back ("first_review"). Events wait in adoption/<key>.json until the
// service takes them; reporting is best effort and never fails the
// command that triggers it. Names here are an on-disk format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ferrowick/installations.h"
#include "ferrowick/installations_json.h"
#include "managed/consent.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::ferrowick {
class ActivationReporter;  // ferrowick/service.h
}  // namespace velmor::ferrowick

namespace velmor::managed {

// At most this many events go out per report.
inline constexpr std::size_t kAdoptionBatch = 6;
// A failed or unconfirmed send is tried again after this.
inline constexpr std::chrono::seconds kAdoptionRetry{60};
// The identity check and every send of one report share this.
inline constexpr std::chrono::seconds kAdoptionDeadline{3};

// One queued event.
struct AdoptionRecord {
  std::string Account;
  std::string API;
  std::string Profile;
  std::string RepositoryID;
  base::Time ApprovedAt;
  ferrowick::ActivationEvent Event;
  bool Sent = false;
  // Not sent before this; zero until the first attempt.
  base::Time RetryAt;
};

template <class V, base::RecordOf<AdoptionRecord> R>
void JSONFields(V& v, R& r) {
  v("Account", r.Account);
  v("API", r.API);
  v("Profile", r.Profile);
  v("RepositoryID", r.RepositoryID);
  v("ApprovedAt", r.ApprovedAt);
  v("Event", r.Event);
  v("Sent", r.Sent);
  v("RetryAt", r.RetryAt);
}

// The attempt of an approval: a digest of its scope and time, so a new
// approval starts a new attempt.
std::string AdoptionAttemptID(const ConsentEvidence& evidence);

// identities/<Digest(api, profile)>: where the installation identity of a
// service and profile lives.
std::string InstallationIdentityDir(std::string_view root, std::string_view api, std::string_view profile);

// Binds the task to the evidence's attempt: sets its installation and
// attempt ids, clears hook_activated and saves, unless it holds both
// already. A failed save leaves the task as it was.
base::Status BindAdoption(const Store& store, Task& task, const ConsentEvidence& evidence);

// Queues the task's due events (approved; activated once the hook reached
// it; first_review once an early assessment of a submission of this
// attempt is ready), each once. env gives the Codex client's name.
base::Status QueueAdoption(const Store& store, const base::Environment& env, const ConsentEvidence& evidence,
                           const Task& task);

// The paths of up to kAdoptionBatch due records of the task's account,
// service and profile in the evidence's scope, oldest retry first.
std::vector<std::string> PendingAdoption(const Store& store, const ConsentEvidence& evidence, const Task& task);

// Sends the due records among paths, each under its try-lock, with the
// retry time written before the send. Stops when ctx ends.
void FlushAdoption(const base::Context& ctx, const Store& store, const std::vector<std::string>& paths,
                   std::string_view token, ferrowick::ActivationReporter& client);

// The whole reporting step of a result: checks, queueing, the stored
// credential of the task's service and profile (config.json beside the
// store), who the token belongs to, and the sends, within
// kAdoptionDeadline. Every failure is dropped.
void ReportAdoption(const base::Context& ctx, const base::Environment& env, const Store& store,
                    const ConsentEvidence& evidence, const Task& task);

}  // namespace velmor::managed
