// The random identity of a profile's installation, kept in its consent
// directory, and the identifier of one setup run beside it: the service
// counts activations by them without learning who or where the user is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::watch {

// The identity file in a directory (an on-disk format).
inline constexpr std::string_view kInstallationIDFile = "installation-id.json";

// The installation identity kept in dir, made once (64 lower-case hex
// characters) under the directory's "installation-identity" try-lock,
// which a concurrent caller finds busy. A stored value of another form is
// refused with "invalid argument" and never replaced.
base::Result<std::string> EnsureInstallationID(const std::string& dir);

// 64 lower-case hex characters of 32 random bytes: a setup run's attempt
// identifier, and the stuff new installation identities are made of.
base::Result<std::string> NewInstallationAttemptID();

}  // namespace velmor::watch
