/*
 * Picks the token for reviews: a stored login with a non-blank token wins, and otherwise an
 * anonymous token kept on disk for the service and profile is used, or created on first need.
 * reviewAuth reads the record without a lock and takes the lock only when there is none; inside it
 * reads once more, so two processes starting together end up with the same token. Both reads go
 * through tokenOf, which rejects a record made for another service or profile.
 */
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/review.h"
#include "cmd/root.h"
#include "cmd/watch_paths.h"
#include "ferrowick/response_error.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::cmd {

base::JSON ToJSON(const anonymousAuth& a) { return base::JSON{{"API", a.API}, {"Profile", a.Profile}, {"Token", a.Token}}; }

base::Status DecodeJSON(base::ObjectReader& r, anonymousAuth& a) {
  r.Field("API", a.API);
  r.Field("Profile", a.Profile);
  r.Field("Token", a.Token);
  return r.Finish();
}

std::string anonymousAuthPath(const std::string& consentDir) { return paths::Join({consentDir, "anonymous.json"}); }

const base::Error& ErrInvalidAnonymousState() {
  static const base::Error e = base::Error::Sentinel("invalid anonymous review state");
  return e;
}

namespace review_auth {

// The token of a record read for apiURL and profile; a record of another
// service or profile, or with a token of another form, is never used.
base::Result<std::string> tokenOf(const anonymousAuth& a, const std::string& apiURL, const std::string& profile) {
  if (a.API != apiURL || a.Profile != profile || !ferrowick::IsAnonymousToken(a.Token)) {
    return base::Fail(ErrInvalidAnonymousState());
  }
  return a.Token;
}

}  // namespace review_auth

base::Result<ferrowick::Auth> reviewAuth(application::App& app, const std::string& apiURL,
                                         const std::string& profile) {
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  // Fields stored beside a blank token are kept; only Token is filled in below.
  ferrowick::Auth auth = stored.found ? stored.auth : ferrowick::Auth{};
  if (stored.found && !base::TrimSpace(stored.auth.Token).empty()) return auth;

  VELMOR_ASSIGN(consentLocation consent, consentPaths(apiURL, profile));
  VELMOR_TRY(base::MkdirAll(consent.dir, 0700));
  const std::string path = anonymousAuthPath(consent.dir);

  anonymousAuth record;
  base::Status read = watch::Read(path, record);
  if (read) {
    VELMOR_ASSIGN(auth.Token, review_auth::tokenOf(record, apiURL, profile));
    return auth;
  }
  // Only a missing file leads to a new token. An unreadable or damaged record is reported and left
  // in place, not overwritten.
  if (!base::IsNotExist(read.error())) return base::Fail(read.error());

  std::string token;
  VELMOR_TRY(watch::Locked(consent.dir, "anonymous-auth", [&]() -> base::Status {
    // Another process may have written the record since the first read.
    anonymousAuth again;
    base::Status reread = watch::Read(path, again);
    if (reread) {
      VELMOR_ASSIGN(token, review_auth::tokenOf(again, apiURL, profile));
      return base::Ok();
    }
    if (!base::IsNotExist(reread.error())) return base::Fail(reread.error());
    VELMOR_ASSIGN(std::string fresh, newAnonymousToken());
    // Written before it is handed out: if the write fails, the caller gets the error and no token
    // that the next run would not find.
    VELMOR_TRY(watch::Write(path, anonymousAuth{apiURL, profile, fresh}));
    token = std::move(fresh);
    return base::Ok();
  }));
  auth.Token = std::move(token);
  return auth;
}

}  // namespace velmor::cmd
