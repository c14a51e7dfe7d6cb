/*
 * Decides from a stored approval whether an upload may go ahead: one test ties it to the service,
 * profile and token, the other to the checkout.
 */
#include "watch/config.h"

#include <algorithm>

#include "ferrowick/response_error.h"
#include "git/root.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "watch/config_json.h"

namespace velmor::watch {

bool ConsentValid(std::string_view api, std::string_view profile, std::string_view token, const Config& cfg) {
  if (cfg.Version != kConfigVersion) return false;
  if (cfg.API != api) return false;
  if (cfg.Profile != profile) return false;
  if (cfg.ConsentedAt.IsZero()) return false;
  // Comparing digests ties the approval to one token, so another login makes it invalid.
  if (cfg.AccountKey != sourcesnapshot::Digest(token)) return false;
  if (ferrowick::IsAnonymousToken(token) && !cfg.ExplicitConsent) return false;
  return true;
}

bool Allowed(const base::Context& ctx, const base::Environment& env, std::string_view checkout, const Config& cfg) {
  if (!cfg.RuntimeVersion.empty()) {
    // A missing or different pin refuses here, before AllRepositories or a listed directory can
    // allow the checkout.
    auto pin = runtimeversion::Pin(checkout);
    if (!pin || pin->version != cfg.RuntimeVersion) return false;
  }
  if (cfg.AllRepositories) return true;
  auto listed = [](const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  if (listed(cfg.Directories, checkout)) return true;
  // With no identities listed nothing could match, so the identity lookup is skipped.
  if (cfg.RepositoryIDs.empty()) return false;
  return listed(cfg.RepositoryIDs, git::repositoryIdentity(ctx, env, checkout));
}

}  // namespace velmor::watch
