// First-time setup itself (approval, the consent file and the agents'
// handlers) is not part of this program yet: the gate in front of it
// tells the user what is missing instead.
#include "cmd/watch/setup.h"

namespace velmor::cmd {

base::Status runSetup(cli::Command&, const std::vector<std::string>&, const std::vector<std::string>&) {
  return base::Fail("this profile is not set up for watching this repository: approve uploads and install the hooks first");
}

}  // namespace velmor::cmd
