// The watch configuration of a credential profile: the user's approval to
// upload source code, kept in config.json of the consent directory, and
// the two tests every uploader applies before it captures anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/text.h"

namespace velmor::watch {

struct Config {
  bool ActivationReporting = false;   // "activation_reporting", omitted when false
  std::string InstallationAttemptID;  // "installation_attempt_id", omitted when empty
  std::string InstallationID;         // "installation_id", omitted when empty
  // The release of the running side-by-side runtime ("" for the global
  // command); filled after reading, never stored.
  std::string RuntimeVersion;
  bool ExplicitConsent = false;             // "explicit_consent", omitted when false
  bool AllRepositories = false;             // "all_repositories", omitted when false
  bool AllChanges = false;                  // "all_changes", omitted when false
  int64_t Version = 0;                      // "version"
  std::string AccountKey;                   // "account_key": Digest of the token
  std::string API;                          // "api_url"
  std::string Profile;                      // "profile"
  std::vector<std::string> Directories;     // "directories", null when empty
  std::vector<std::string> RepositoryIDs;   // "repository_ids", omitted when empty
  base::Time ConsentedAt;                   // "consented_at"
};

// The record version this release writes and accepts.
inline constexpr int64_t kConfigVersion = 1;

// Whether the consent holds for this service, profile and bearer token: the
// version, service and profile match, a consent time is set, the account
// key is the token's digest, and an anonymous review token comes with an
// explicit consent.
bool ConsentValid(std::string_view api, std::string_view profile, std::string_view token, const Config& cfg);

// Whether the approval covers the checkout (ConsentValid is the caller's
// test): in a side-by-side runtime only checkouts pinned to that runtime;
// then every repository under the legacy approval, a listed directory, or
// a checkout whose repository identity is listed.
bool Allowed(const base::Context& ctx, const base::Environment& env, std::string_view checkout, const Config& cfg);

}  // namespace velmor::watch
