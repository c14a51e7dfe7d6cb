// The anonymous review credential of a profile, anonymous.json in its
// consent directory: `review` makes it, status and permission checks read
// it.
#pragma once

#include <string>
#include <string_view>

#include "application/application.h"
#include "base/error.h"

namespace velmor::cmd {

struct anonymousAuth {
  std::string API;
  std::string Profile;
  std::string Token;
};
std::string anonymousAuthPath(const std::string& consentDir);
// "invalid anonymous review state".
const base::Error& ErrInvalidAnonymousState();
// The token of the record at path for api and profile. A missing file is
// the not-exist error; a record of another service or profile, or with a
// token not of the anonymous form, is never used.
base::Result<std::string> readAnonymousToken(const std::string& path, std::string_view api,
                                             std::string_view profile);

// The review credential for status and permission checks: the profile's
// stored login when its token is not blank, else the token of
// anonymous.json in the consent directory, which is never created here (a
// missing file is an empty token and no error). A record for another
// service or profile, or with a token not of the anonymous form, is
// "invalid anonymous review state".
base::Result<std::string> watchStatusAuth(application::App& app, std::string_view api, std::string_view profile,
                                          const std::string& consentDir);

}  // namespace velmor::cmd
