// Upload consents: a managed task uploads snapshots, its task context and
// finding responses only while a consent record allows it. A repository
// consent binds one account, repository, service and profile for every
// agent; an integration-wide one binds an account, service, profile and
// agent for all repositories, and its revocation voids the repository
// consents of that agent given before it. An onboarding reset voids every
// consent written at or before its time. File names and keys here are an
// on-disk format shared by every release: never change them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// How a consent was given (the record's `source`).
inline constexpr std::string_view kSourceExplicitCLI = "explicit_cli_approval";
inline constexpr std::string_view kSourceExplicitIntegration = "explicit_integration_approval";
inline constexpr std::string_view kSourceIntegrationRevoked = "integration_revoked";
inline constexpr std::string_view kSourceBrowserRepository = "browser_repository_approval";
inline constexpr std::string_view kSourceBrowserIntegration = "browser_integration_approval";
// What the evidence shows for a record without a source.
inline constexpr std::string_view kSourceSavedGrant = "saved_repository_grant";

// "integration approval requires a codex or claude agent".
const base::Error& ErrIntegrationAgent();

// One consent record, of either kind.
struct Consent {
  std::string Account;
  // Empty in integration-wide records.
  std::string Repository;
  std::string API;
  std::string Profile;
  // The agent of an integration-wide record.
  std::string Agent;
  bool AllRepositories = false;
  // Set when an integration-wide record revokes: repository consents
  // given after it carry it in IntegrationRevocations.
  std::string RevocationID;
  // agent → the revocation this repository consent was given after.
  std::map<std::string, std::string> IntegrationRevocations;
  bool Approved = false;
  std::string Source;
  base::Time At;
};

template <class V, base::RecordOf<Consent> R>
void JSONFields(V& v, R& c) {
  v("Account", c.Account);
  v("Repository", c.Repository);
  v("API", c.API);
  v("Profile", c.Profile);
  v("agent", c.Agent, base::kOmitEmpty);
  v("all_repositories", c.AllRepositories, base::kOmitEmpty);
  v("revocation_id", c.RevocationID, base::kOmitEmpty);
  v("integration_revocations", c.IntegrationRevocations, base::kOmitEmpty);
  v("Approved", c.Approved);
  v("source", c.Source, base::kOmitEmpty);
  v("At", c.At);
}

// The summary of a consent in force that task results show agents and
// from which agent settings take their scope.
struct ConsentEvidence {
  std::string credential_directory;
  // The record that grants the consent.
  std::string receipt;
  std::string account;
  std::string repository;
  std::string service;
  std::string profile;
  base::Time approved_at;
  std::string source;
  std::vector<std::string> includes;
  bool linked_worktrees = true;
  bool all_repositories = false;
  std::string agent;
};

template <class V, base::RecordOf<ConsentEvidence> R>
void JSONFields(V& v, R& e) {
  v("credential_directory", e.credential_directory, base::kOmitEmpty);
  v("receipt", e.receipt);
  v("account", e.account);
  v("repository", e.repository);
  v("service", e.service);
  v("profile", e.profile);
  v("approved_at", e.approved_at);
  v("source", e.source);
  v("includes", e.includes);
  v("linked_worktrees", e.linked_worktrees);
  v("all_repositories", e.all_repositories, base::kOmitEmpty);
  v("agent", e.agent, base::kOmitEmpty);
}

// The store's clock in UTC: the time every consent, update authorization
// and adoption record is stamped with.
base::Time RecordTime(const Store& store);

// consents/<Digest(account, repository, api, profile)>.json
std::string ManagedConsentPath(std::string_view root, const Task& task);
// integration-consents/<Digest(account, api, profile, agent)>.json
std::string IntegrationConsentPath(std::string_view root, const Task& task);

// Writes the task's repository consent, approved, stamped now. Revocations
// it was given after stay recorded, and a revocation of the task's agent
// in force now is added, so that the consent outlives it.
base::Status RecordManagedConsent(const Store& store, std::string_view source, const Task& task);

// Writes the integration-wide record of the task's account, service,
// profile and agent ("codex" or "claude", else ErrIntegrationAgent and
// nothing written). A record that does not approve gets a fresh
// revocation id.
base::Status RecordIntegrationConsent(const Store& store, std::string_view source, bool approved, const Task& task);

// Replaces the task's repository consent with one that holds only the
// account and the time: not approved, no revocations carried.
base::Status RevokeManagedConsent(const Store& store, const Task& task);

// Whether an approved record covers the task: its repository, or all
// repositories of its agent, under the task's account, service and
// profile.
bool ConsentGrants(const Consent& c, const Task& task);

// The record that decides the task's consent and where it came from.
struct ConsentLookup {
  std::string path;
  Consent record;
};

// The approving integration-wide record of the task, else its repository
// consent, with Approved cleared when a later integration-wide revocation
// of the task's agent voids it. A missing repository consent is the
// not-exist error (IsNotExist).
base::Result<ConsentLookup> ReadManagedConsent(std::string_view root, const Task& task);

// The evidence of the consent in force for the task: none when there is
// no record, it does not approve this task, or it is not younger than the
// last onboarding reset.
base::Result<std::optional<ConsentEvidence>> SavedConsentEvidence(std::string_view root, const Task& task);

// With approve, records an explicit repository consent and answers true
// (or the recording's error); without, whether a consent is in force.
base::Result<bool> ManagedConsent(const Store& store, bool approve, const Task& task);

}  // namespace velmor::managed
