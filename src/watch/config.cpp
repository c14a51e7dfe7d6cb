#include "watch/config.h"

#include <algorithm>

#include "ferrowick/response_error.h"
#include "git/root.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "watch/config_json.h"

namespace velmor::watch {

base::JSON ToJSON(const Config& c) {
  base::JSON j = base::JSON::object();
  if (c.ActivationReporting) j["activation_reporting"] = true;
  if (!c.InstallationAttemptID.empty()) j["installation_attempt_id"] = c.InstallationAttemptID;
  if (!c.InstallationID.empty()) j["installation_id"] = c.InstallationID;
  if (c.ExplicitConsent) j["explicit_consent"] = true;
  if (c.AllRepositories) j["all_repositories"] = true;
  if (c.AllChanges) j["all_changes"] = true;
  j["version"] = c.Version;
  j["account_key"] = c.AccountKey;
  j["api_url"] = c.API;
  j["profile"] = c.Profile;
  j["directories"] = c.Directories.empty() ? base::JSON(nullptr) : base::JSON(c.Directories);
  if (!c.RepositoryIDs.empty()) j["repository_ids"] = c.RepositoryIDs;
  j["consented_at"] = base::TimeValue(c.ConsentedAt);
  return j;
}

base::Status DecodeJSON(base::ObjectReader& r, Config& c) {
  r.Field("activation_reporting", c.ActivationReporting);
  r.Field("installation_attempt_id", c.InstallationAttemptID);
  r.Field("installation_id", c.InstallationID);
  r.Field("explicit_consent", c.ExplicitConsent);
  r.Field("all_repositories", c.AllRepositories);
  r.Field("all_changes", c.AllChanges);
  r.Field("version", c.Version);
  r.Field("account_key", c.AccountKey);
  r.Field("api_url", c.API);
  r.Field("profile", c.Profile);
  r.Field("directories", c.Directories);
  r.Field("repository_ids", c.RepositoryIDs);
  r.Field("consented_at", c.ConsentedAt);
  return r.Finish();
}

bool ConsentValid(std::string_view api, std::string_view profile, std::string_view token, const Config& cfg) {
  if (cfg.Version != kConfigVersion) return false;
  if (cfg.API != api) return false;
  if (cfg.Profile != profile) return false;
  if (cfg.ConsentedAt.IsZero()) return false;
  if (cfg.AccountKey != sourcesnapshot::Digest(token)) return false;
  if (ferrowick::IsAnonymousToken(token) && !cfg.ExplicitConsent) return false;
  return true;
}

bool Allowed(const base::Context& ctx, std::string_view checkout, const Config& cfg) {
  if (!cfg.RuntimeVersion.empty()) {
    auto pin = runtimeversion::Pin(checkout);
    if (!pin || pin->version != cfg.RuntimeVersion) return false;
  }
  if (cfg.AllRepositories) return true;
  auto listed = [](const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  if (listed(cfg.Directories, checkout)) return true;
  if (cfg.RepositoryIDs.empty()) return false;
  return listed(cfg.RepositoryIDs, git::repositoryIdentity(ctx, checkout));
}

}  // namespace velmor::watch
