// Where a profile's watch state lives: the consent directory of an API URL
// and profile (its upload consent, anonymous review credential) and the
// state directory of the running program.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::cmd {

struct watchPathSet {
  std::string dir;   // consent or state directory
  std::string file;  // the consent file, config.json of the consent directory
};

// watch/<Digest of API URL, NUL, profile> under VELMOR_CONFIG_DIR (when set
// and not empty) or the per-user configuration directory, made absolute.
// Nothing is created.
base::Result<watchPathSet> consentPaths(const std::string& apiURL, const std::string& profile);

// The state directory of this program and the consent file.
base::Result<watchPathSet> watchPaths(const std::string& apiURL, const std::string& profile);

}  // namespace velmor::cmd
