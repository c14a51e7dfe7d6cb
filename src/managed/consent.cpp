/*
 * Keeps upload consents as JSON records under the store root and works out which one decides for a
 * task. The writers build a whole Consent from the task and replace the file whose path is derived
 * from the task's fields. ReadManagedConsent weighs the integration-wide record against the
 * repository one, SavedConsentEvidence adds the reset cutoff and the final match, and
 * ManagedConsent reduces that to yes or no. The two kinds are tied by the revocation id:
 * RecordIntegrationConsent creates it, RecordManagedConsent copies it, and ReadManagedConsent
 * compares the copies.
 */
#include "managed/consent.h"

#include <chrono>

#include "managed/store_open.h"
#include "watch/store_json.h"

namespace velmor::managed {

const base::Error& ErrIntegrationAgent() {
  static const base::Error e = base::Error::Sentinel("integration approval requires a codex or claude agent");
  return e;
}

namespace consent_cpp {

// The record at path; a missing file is nullopt, other failures errors.
base::Result<std::optional<Consent>> readOptional(const std::string& path) {
  Consent c;
  if (auto st = watch::Read(path, c); !st) {
    if (base::IsNotExist(st.error())) return std::optional<Consent>{};
    return base::Fail(st.error());
  }
  return std::optional<Consent>{std::move(c)};
}

}  // namespace consent_cpp

bool ConsentGrants(const Consent& c, const Task& task) {
  if (!c.Approved) return false;
  // An all-repositories record for "codex" covers a codex task in another repository but not a
  // claude task there. The second branch needs a named agent, so two empty agents do not count as
  // a match.
  const bool scope = c.Repository == task.repository_id ||
                     (c.AllRepositories && !c.Agent.empty() && c.Agent == task.agent);
  return scope && c.Account == task.account_id && c.API == task.api && c.Profile == task.profile;
}

base::Time RecordTime(const Store& store) {
  return (store.now ? store.now() : base::Time::FromSys(std::chrono::system_clock::now())).UTC();
}

// The agent is not in the key, so all agents of a repository share one file; that is why
// revocations are kept per agent inside it.
std::string ManagedConsentPath(std::string_view root, const Task& task) {
  return watch::RecordPath(root, "consents", watch::Key({task.account_id, task.repository_id, task.api, task.profile}));
}

std::string IntegrationConsentPath(std::string_view root, const Task& task) {
  return watch::RecordPath(root, "integration-consents",
                           watch::Key({task.account_id, task.api, task.profile, task.agent}));
}

base::Status RecordManagedConsent(const Store& store, std::string_view source, const Task& task) {
  Consent c{.Account = task.account_id,
            .Repository = task.repository_id,
            .API = task.api,
            .Profile = task.profile,
            .Approved = true,
            .Source = std::string(source),
            .At = RecordTime(store)};
  const std::string path = ManagedConsentPath(store.root, task);
  // Read before the write below replaces the file. A damaged earlier record fails the call, so its
  // revocation map is not silently dropped.
  VELMOR_ASSIGN(auto earlier, consent_cpp::readOptional(path));
  if (earlier) c.IntegrationRevocations = std::move(earlier->IntegrationRevocations);
  VELMOR_ASSIGN(auto integration, consent_cpp::readOptional(IntegrationConsentPath(store.root, task)));
  // Only the task's own agent is updated. If codex was revoked with id X and a claude task
  // consents, X is not added, and the consent stays void for codex.
  if (integration && !integration->Approved && !integration->RevocationID.empty()) {
    c.IntegrationRevocations[task.agent] = integration->RevocationID;
  }
  return watch::Write(path, c);
}

base::Status RecordIntegrationConsent(const Store& store, std::string_view source, bool approved, const Task& task) {
  if (task.agent != "codex" && task.agent != "claude") return base::Fail(ErrIntegrationAgent());
  Consent c{.Account = task.account_id,
            .API = task.api,
            .Profile = task.profile,
            .Agent = task.agent,
            .AllRepositories = true,
            .Approved = approved,
            .Source = std::string(source),
            .At = RecordTime(store)};
  // Each revocation needs a new id: a consent carrying the former id X no longer matches once the
  // record holds Y. If no id can be made, nothing is written.
  if (!approved) {
    VELMOR_ASSIGN(c.RevocationID, NewHandle());
  }
  return watch::Write(IntegrationConsentPath(store.root, task), c);
}

base::Status RevokeManagedConsent(const Store& store, const Task& task) {
  Consent c{.Account = task.account_id, .At = RecordTime(store)};
  return watch::Write(ManagedConsentPath(store.root, task), c);
}

base::Result<ConsentLookup> ReadManagedConsent(std::string_view root, const Task& task) {
  const std::string integrationPath = IntegrationConsentPath(root, task);
  VELMOR_ASSIGN(auto integration, consent_cpp::readOptional(integrationPath));
  // An approving integration-wide record wins before the repository record is read, so
  // RevokeManagedConsent does not end it.
  if (integration && ConsentGrants(*integration, task)) {
    return ConsentLookup{.path = integrationPath, .record = std::move(*integration)};
  }
  ConsentLookup found{.path = ManagedConsentPath(root, task)};
  VELMOR_TRY(watch::Read(found.path, found.record));
  if (integration && !integration->Approved) {
    // A revocation voids, for its agent, every repository consent given
    // before it; one given after carries its id. A revocation without an
    // id (an older writer) voids them all.
    auto carried = found.record.IntegrationRevocations.find(task.agent);
    // With revocation Y in force, a consent carrying Y for this agent stands, while one carrying X
    // or nothing is voided.
    const bool after = !integration->RevocationID.empty() && carried != found.record.IntegrationRevocations.end() &&
                       carried->second == integration->RevocationID;
    // Cleared only in the returned copy; the file keeps its approval, which still serves the other
    // agents.
    if (!after) found.record.Approved = false;
  }
  return found;
}

base::Result<std::optional<ConsentEvidence>> SavedConsentEvidence(std::string_view root, const Task& task) {
  auto found = ReadManagedConsent(root, task);
  if (!found) {
    if (base::IsNotExist(found.error())) return std::optional<ConsentEvidence>{};
    return base::Fail(found.error());
  }
  VELMOR_ASSIGN(base::Time cutoff, ResetCutoff(std::string(root)));
  const Consent& c = found->record;
  // A zero cutoff means no reset to compare with. Consent and reset at the same instant count as
  // void, hence <=. ConsentGrants must run here because the lookup also returns records that are
  // not approved.
  if ((!cutoff.IsZero() && c.At <= cutoff) || c.At.IsZero() || !ConsentGrants(c, task)) {
    return std::optional<ConsentEvidence>{};
  }
  return std::optional<ConsentEvidence>{ConsentEvidence{
      .receipt = found->path,
      .account = c.Account,
      .repository = c.Repository,
      .service = c.API,
      .profile = c.Profile,
      .approved_at = c.At,
      .source = c.Source.empty() ? std::string(kSourceSavedGrant) : c.Source,
      .includes = {"repository_snapshots", "task_context", "finding_responses"},
      .linked_worktrees = true,
      .all_repositories = c.AllRepositories,
      .agent = c.Agent,
  }};
}

base::Result<bool> ManagedConsent(const Store& store, bool approve, const Task& task) {
  if (approve) {
    VELMOR_TRY(RecordManagedConsent(store, kSourceExplicitCLI, task));
    return true;
  }
  VELMOR_ASSIGN(auto evidence, SavedConsentEvidence(store.root, task));
  return evidence.has_value();
}

}  // namespace velmor::managed
