// Where the program keeps a profile's watch state, worked out here from
// the documented layout rather than asked of the watch package, so that a
// change of layout shows.
#pragma once

#include <string>
#include <string_view>

#include "sourcesnapshot/manifest.h"

namespace velmor::e2e {

// <config dir>/watch/<SHA-256 of the API URL, a NUL and the profile>.
inline std::string ProfileStateDir(std::string_view configDir, std::string_view api, std::string_view profile = "default") {
  std::string key(api);
  key.push_back('\0');
  key += profile;
  return std::string(configDir) + "/watch/" + sourcesnapshot::Digest(key);
}

}  // namespace velmor::e2e
