// The profile's watch configuration and upload approval. Only the members
// the snapshot upload reads are here until the configuration record lands.
#pragma once

#include <string>

namespace velmor::watch {

struct Config {
  std::string API;
  std::string Profile;
};

}  // namespace velmor::watch
