// The upload approval as setup writes it for a login, for tests that start
// from an approved profile.
//
// Header-only so that the support library needs no watch state; include it
// from tests that link the watch package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sourcesnapshot/manifest.h"
#include "watch/config.h"

namespace velmor::testing {

inline watch::Config ApprovedConfig(std::string_view api, std::string_view profile, std::string_view token,
                                    std::vector<std::string> dirs,
                                    base::Time consentedAt = base::Time::Unix(1'700'000'000)) {
  watch::Config cfg;
  cfg.Version = watch::kConfigVersion;
  cfg.API = std::string(api);
  cfg.Profile = std::string(profile);
  cfg.AccountKey = sourcesnapshot::Digest(token);
  cfg.Directories = std::move(dirs);
  cfg.ConsentedAt = consentedAt;
  return cfg;
}

}  // namespace velmor::testing
