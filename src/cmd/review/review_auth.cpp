/*
 * Picks the token for a review: the profile's stored login, or else an anonymous token kept on
 * disk and reused by later runs. The record is read without a lock first; if it does not exist, it
 * is read again under the lock and created there, so runs racing on first use share one token.
 * Other read errors are returned and the record is left as it is.
 */
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/anonymous_auth.h"
#include "cmd/anonymous_auth_json.h"
#include "cmd/review/review.h"
#include "cmd/root.h"
#include "ferrowick/response_error.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

base::Result<ferrowick::Auth> reviewAuth(application::App& app, const base::Environment& env,
                                         const std::string& apiURL, const std::string& profile) {
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  ferrowick::Auth auth = stored.found ? stored.auth : ferrowick::Auth{};
  if (stored.found && !base::TrimSpace(stored.auth.Token).empty()) return auth;

  VELMOR_ASSIGN(watch::consentLocation consent, watch::consentPaths(env, apiURL, profile));
  // The directory has to exist before the lock and the record use it; 0700 limits it to its owner.
  VELMOR_TRY(base::MkdirAll(consent.dir, 0700));
  const std::string path = anonymousAuthPath(consent.dir);

  auto stored_token = readAnonymousToken(path, apiURL, profile);
  if (stored_token) {
    auth.Token = std::move(*stored_token);
    return auth;
  }
  if (!base::IsNotExist(stored_token.error())) return base::Fail(stored_token.error());

  std::string token;
  VELMOR_TRY(watch::Locked(consent.dir, "anonymous-auth", [&]() -> base::Status {
    // Another process may have written the record since the first read.
    auto again = readAnonymousToken(path, apiURL, profile);
    if (again) {
      token = std::move(*again);
      return base::Ok();
    }
    if (!base::IsNotExist(again.error())) return base::Fail(again.error());
    VELMOR_ASSIGN(std::string fresh, newAnonymousToken());
    // Stored before it is handed out: if the write fails, the caller gets the error and not a
    // token that later runs would lack.
    VELMOR_TRY(watch::Write(path, anonymousAuth{apiURL, profile, fresh}));
    token = std::move(fresh);
    return base::Ok();
  }));
  auth.Token = std::move(token);
  return auth;
}

}  // namespace velmor::cmd
