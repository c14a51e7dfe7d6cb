/*
 * Chooses the token for status and permission checks: watchStatusAuth tries the stored login and
 * falls back to readAnonymousToken, which accepts a record only if it fits the service and
 * profile.
 */
#include "cmd/anonymous_auth.h"

#include "base/text.h"
#include "cmd/anonymous_auth_json.h"
#include "cmd/root.h"
#include "ferrowick/response_error.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::cmd {

std::string anonymousAuthPath(const std::string& consentDir) { return paths::Join({consentDir, "anonymous.json"}); }

const base::Error& ErrInvalidAnonymousState() {
  // A single shared instance, so callers can recognise this error by identity and not by its text.
  static const base::Error e = base::Error::Sentinel("invalid anonymous review state");
  return e;
}

base::Result<std::string> readAnonymousToken(const std::string& path, std::string_view api,
                                             std::string_view profile) {
  anonymousAuth record;
  VELMOR_TRY(watch::Read(path, record));
  // The comparison is exact: a service URL that differs only by a trailing slash is refused.
  if (record.API != api || record.Profile != profile || !ferrowick::IsAnonymousToken(record.Token)) {
    return base::Fail(ErrInvalidAnonymousState());
  }
  return record.Token;
}

base::Result<std::string> watchStatusAuth(application::App& app, std::string_view api, std::string_view profile,
                                          const std::string& consentDir) {
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored,
                scopedAuth(*deps.Auth, std::string(api), std::string(profile), deps.RegistryHost));
  if (std::string token = base::TrimSpace(stored.auth.Token); stored.found && !token.empty()) return token;
  auto token = readAnonymousToken(anonymousAuthPath(consentDir), api, profile);
  // Only a missing file means "no credential"; an unreadable or mismatched record stays an error.
  if (!token && base::IsNotExist(token.error())) return std::string();
  return token;
}

}  // namespace velmor::cmd
